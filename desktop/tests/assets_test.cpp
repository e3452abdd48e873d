/*
 * Pins down how a vtapp URL becomes the path of an embedded asset, which MIME type a path gets,
 * and how the embedded files are read. The URL and MIME tests compare plain strings and need no
 * files. The table tests read what was built into the test binary, then a hand-made entry and a
 * shortened stream, so both good and damaged data are covered.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>

#include "test_assets.hpp"

namespace vellumtrack::desktop {
namespace {

TEST(AssetPath, FollowsTheUrlAndRefusesToClimbOut) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    // Query and fragment are cut off, and an empty path or a trailing slash means index.html.
    // Escapes are decoded before the path is judged, which is why %2e%2e is refused just like a
    // plain "..".
    const Case cases[] = {
        {"vtapp://localhost/", "index.html"},
        {"vtapp://localhost", "index.html"},
        {"vtapp://localhost/index.html?x=1#top", "index.html"},
        {"vtapp://localhost/js/app.js", "js/app.js"},
        {"vtapp://localhost/docs/", "docs/index.html"},
        {"vtapp://localhost/a%20b.txt", "a b.txt"},
        {"vtapp://localhost/../secret", std::nullopt},
        {"vtapp://localhost/js/%2e%2e/x", std::nullopt},
        {"vtapp://localhost/a//b", std::nullopt},
        {"vtapp://localhost/a%00b", std::nullopt},
        {"vtapp://localhost/a%5cb", std::nullopt},
        {"vtapp://localhost/bad%zz", std::nullopt},
        {"vtapp://localhost/bad%2", std::nullopt},
        {"vtapp://elsewhere/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asset_path_from_url(c.url), c.path) << c.url;
    }
    EXPECT_EQ(asset_url("index.html"), "vtapp://localhost/index.html");
}

TEST(MimeType, ByExtension) {
    EXPECT_EQ(mime_type_for("index.html"), "text/html");
    EXPECT_EQ(mime_type_for("js/app.JS"), "text/javascript");
    EXPECT_EQ(mime_type_for("style.css"), "text/css");
    EXPECT_EQ(mime_type_for("icons/logo.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("fonts/a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
    // The dot belongs to the folder dir.d, so the file itself has no extension and gets the
    // fallback type.
    EXPECT_EQ(mime_type_for("dir.d/file"), "application/octet-stream");
}

TEST(AssetTable, ServesTheFilesEmbeddedAtBuildTime) {
    const AssetTable& table = test_assets();
    auto html = table.read("index.html");
    ASSERT_TRUE(html) << html.error().message;
    EXPECT_EQ(*html, "<!doctype html><title>t</title>\n");
    auto script = table.read("js/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, "export const x = 1;\n");
    EXPECT_FALSE(table.read("missing.txt"));
    EXPECT_EQ(table.paths().size(), 2u);
}

TEST(AssetTable, ReportsADamagedStream) {
    static const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
    static const EmbeddedFile files[] = {{"broken.txt", garbage, sizeof garbage}};
    AssetTable table(files);
    auto bytes = table.read("broken.txt");
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message.find("broken.txt"), std::string::npos);
    // A good stream that lacks its last byte must fail as well: partial output may not pass for a
    // whole file.
    const EmbeddedFile* original = test_assets().find("index.html");
    ASSERT_NE(original, nullptr);
    EXPECT_FALSE(brotli_decompress(original->data, original->size - 1));
}

}  // namespace
}  // namespace vellumtrack::desktop

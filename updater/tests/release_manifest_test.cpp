/*
 * Feeds manifest texts and a platform key straight to parse_release_manifest, without a server.
 * One test reads a good manifest field by field, one goes through malformed ones and expects an
 * exact code for each, and the last covers the hosts for which plain http is accepted.
 */
#include "release_manifest.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::updater {
namespace {

TEST(ReleaseManifest, ReadsThisPlatformsEntry) {
    // The machine running the tests must have a platform key. The parser gets its key as an
    // argument, so the other checks do not depend on the machine.
    ASSERT_TRUE(current_platform_key().has_value());
    // In a raw string the \n stays two characters, and the JSON parser turns it into the line
    // break expected below. The second platform entry shows that the right one is picked.
    const auto release = parse_release_manifest(
        R"({"version":"1.2.0-rc.1","notes":"\n修正\n","pub_date":"2025-06-01T09:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://example.org/a","signature":"c2ln"},
                         "other":{"url":"https://example.org/b","signature":"x"}}})",
        "linux-x86_64");
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(release->version, "1.2.0-rc.1");
    EXPECT_EQ(release->notes, "\n修正\n");  // trimmed where the state is built, not here
    EXPECT_EQ(release->url, "https://example.org/a");
    EXPECT_EQ(release->signature, "c2ln");
}

TEST(ReleaseManifest, RefusesWhatIsNotAManifestOfThisShape) {
    // Puts one value under platform "p". The value need not be an object, which the first case
    // using it relies on.
    const auto entry = [](const std::string& inner) {
        return R"({"version":"1.2.0","platforms":{"p":)" + inner + "}}";
    };
    struct Case {
        std::string body;
        UpdaterErrorCode code;
    };
    // A field of the wrong type gives InvalidManifest, while a version that is text but malformed
    // gives InvalidVersion: compare 120 with "1.2". Several bodies also lack platform "p", yet
    // expect the error about version, notes or date, so those are checked before the platform is
    // looked up. PlatformMissing is left for a sound manifest without the entry.
    const Case cases[] = {
        {"", UpdaterErrorCode::InvalidManifest},
        {"<html>", UpdaterErrorCode::InvalidManifest},
        {"[]", UpdaterErrorCode::InvalidManifest},
        {R"({"platforms":{}})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":120,"platforms":{}})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":"v1.2.0","platforms":{}})", UpdaterErrorCode::InvalidVersion},
        {R"({"version":"1.2","platforms":{}})", UpdaterErrorCode::InvalidVersion},
        {R"({"version":"1.2.0","notes":5,"platforms":{}})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":"1.2.0","pub_date":5,"platforms":{}})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":"1.2.0"})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":"1.2.0","platforms":[]})", UpdaterErrorCode::InvalidManifest},
        {R"({"version":"1.2.0","platforms":{"windows-x86_64":{}}})",
         UpdaterErrorCode::PlatformMissing},
        {entry(R"("https://example.org/a")"), UpdaterErrorCode::InvalidManifest},
        {entry(R"({"url":"https://example.org/a"})"), UpdaterErrorCode::InvalidManifest},
        {entry(R"({"url":"https://example.org/a","signature":null})"),
         UpdaterErrorCode::InvalidManifest},
        {entry(R"({"url":"http://example.org/a","signature":"s"})"),
         UpdaterErrorCode::InvalidManifest},
        {entry(R"({"url":"file:///tmp/a","signature":"s"})"), UpdaterErrorCode::InvalidManifest},
        {entry(R"({"url":"","signature":"s"})"), UpdaterErrorCode::InvalidManifest},
    };
    for (const auto& c : cases) {
        const auto release = parse_release_manifest(c.body, "p");
        ASSERT_FALSE(release) << c.body;
        EXPECT_EQ(release.error().code, c.code) << c.body << ": " << release.error().message;
        // Every refusal counts as the server's fault, whatever its code.
        EXPECT_EQ(update_error_kind(release.error()), UpdateErrorKind::Server) << c.body;
    }
}

TEST(ReleaseManifest, TakesHttpOnlyOnTheLoopbackHost) {
    // The loopback host is accepted as an IPv4 address, by name and as a bracketed IPv6 address,
    // with or without a port.
    for (const char* url : {"http://127.0.0.1:8080/p", "http://localhost/p", "http://[::1]/p"}) {
        const auto release =
            parse_release_manifest(R"({"version":"1.2.0","platforms":{"p":{"url":")" +
                                       std::string(url) + R"(","signature":"s"}}})",
                                   "p");
        EXPECT_TRUE(release) << url;
    }
}

}  // namespace
}  // namespace vellumtrack::updater

/*
 * Checks that the configuration document is parsed into typed fields, that a bad document is
 * refused with a message naming the place, and that deep-link schemes are read leniently. The
 * first test parses the application's own file from VT_CONFIG_DIR, so an edit to that file can
 * fail it. The other tests use small inline documents.
 */
#include "desktop/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellumtrack::desktop {
namespace {

// Gives an empty string when the file cannot be opened, with no error of its own.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AppConfig, ReadsTheApplicationsDocument) {
    std::string text = read_file(VT_CONFIG_DIR "/vellumtrack.conf.json");
    auto config = AppConfig::parse(text);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->identifier, "app.vellumtrack.desktop");
    // The document and VT_PROJECT_VERSION have to change together.
    EXPECT_EQ(config->version, VT_PROJECT_VERSION);
    ASSERT_EQ(config->windows.size(), 1u);
    const WindowConfig& main = config->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Vellumtrack");
    EXPECT_EQ(main.width, 1100);
    EXPECT_EQ(main.height, 820);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(main.x);
    EXPECT_EQ(config->deep_link_schemes(), std::vector<std::string>{"vellumtrack"});
    EXPECT_TRUE(config->csp.starts_with("default-src 'self'"));
    // The source text is kept unchanged beside the parsed fields.
    EXPECT_EQ(config->text, text);
}

TEST(AppConfig, NamesWhatIsWrong) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    const Case cases[] = {
        {"[]", "not a JSON object"},
        {R"({"identifier": "vellumtrack"})", "/identifier"},
        {R"({"identifier": "a.b", "app": {"windows": [{"title": "x"}]}})", "/app/windows/0/label"},
        {R"({"identifier": "a.b", "app": {"windows": [{"label": "m", "width": "9"}]}})",
         "/app/windows/0/width"},
        {R"({"identifier": "a.b", "app": {"windows": [{"label": "m", "x": 3}]}})", "x and y"},
        {R"({"identifier": "a.b", "app": {"windows": [{"label": "m"}, {"label": "m"}]}})", "twice"},
        {R"({"identifier": "a.b", "app": {"security": {"csp": 1}}})", "/app/security/csp"},
    };
    for (const auto& c : cases) {
        auto config = AppConfig::parse(c.text);
        ASSERT_FALSE(config) << c.text;
        // The message is searched, not compared whole: a pointer such as /app/windows/0/width must
        // appear in it, while the wording around it may change.
        EXPECT_NE(config.error().message.find(c.mentions), std::string::npos)
            << config.error().message;
    }
}

TEST(AppConfig, DeepLinkSchemesToleratesOddShapes) {
    for (const char* text : {R"({"identifier": "a.b", "plugins": {"deep-link": 1}})",
                             R"({"identifier": "a.b", "plugins": {"deep-link": {"desktop": []}}})",
                             R"({"identifier": "a.b"})"}) {
        auto config = AppConfig::parse(text);
        ASSERT_TRUE(config) << text;
        EXPECT_TRUE(config->deep_link_schemes().empty());
    }
    // VellumTrack is lowered to vellumtrack, and the number 3 is skipped without spoiling the rest
    // of the list.
    auto config = AppConfig::parse(
        R"({"identifier": "a.b", "plugins": {"deep-link": {"desktop": {"schemes": ["VellumTrack", 3]}}}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->deep_link_schemes(), std::vector<std::string>{"vellumtrack"});
}

}  // namespace
}  // namespace vellumtrack::desktop

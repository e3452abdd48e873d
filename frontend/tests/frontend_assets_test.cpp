// The embedded page: exactly the files the page loads, the template-label normaliser byte for byte
// the HiNotes window's, and the page's modules bound into one script.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend_assets.hpp"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(VT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string embedded(const std::string& path) {
    auto bytes = frontend_assets().read(path);
    EXPECT_TRUE(bytes.ok()) << path;
    return bytes.ok() ? *bytes : std::string();
}

TEST(FrontendAssets, HoldsThePageItsScriptStyleSheetAndTheTemplateLabelNormaliser) {
    std::vector<std::string> paths;
    for (auto path : frontend_assets().paths()) {
        paths.emplace_back(path);
    }
    std::sort(paths.begin(), paths.end());
    const std::vector<std::string> expected = {"assets/app.css", "assets/app.js",
                                               "assets/template-label.js", "index.html"};
    EXPECT_EQ(paths, expected);
}

TEST(FrontendAssets, EmbedsThePageStyleSheetAndNormaliserUnchanged) {
    EXPECT_EQ(embedded("assets/template-label.js"), read_source("app/scripts/template-label.js"));
    EXPECT_EQ(embedded("index.html"), read_source("frontend/index.html"));
    EXPECT_EQ(embedded("assets/app.css"), read_source("frontend/assets/app.css"));
}

TEST(FrontendAssets, PageLoadsTheTemplateLabelNormaliserBeforeItsModule) {
    const std::string page = embedded("index.html");
    const auto normaliser = page.find("<script src=\"assets/template-label.js\"></script>");
    const auto module = page.find("<script type=\"module\" src=\"assets/app.js\"></script>");
    ASSERT_NE(normaliser, std::string::npos);
    ASSERT_NE(module, std::string::npos);
    EXPECT_LT(normaliser, module);
    // The HiNotes DOM contract stays in the HiNotes window.
    EXPECT_EQ(page.find("hinotes-contract"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"assets/app.css\">"), std::string::npos);
}

// The page's modules arrive bound into one script: nothing is left to import, and the values the
// build makes from the configuration are in it.
TEST(FrontendAssets, ThePageScriptIsOneScriptCarryingTheConfiguration) {
    const std::string script = embedded("assets/app.js");
    EXPECT_NE(script, read_source("frontend/assets/app.js"));
    EXPECT_FALSE(std::regex_search(script, std::regex(R"((^|\n)\s*(import|export)\b)")));
    EXPECT_NE(script.find("function bootApp("), std::string::npos);
    const auto donation =
        nlohmann::json::parse(read_source("config/vellumtrack.conf.json"))["donation"]["url"];
    ASSERT_TRUE(donation.is_string());
    EXPECT_NE(script.find(donation.dump()), std::string::npos) << donation;
}

}  // namespace

// The embedded page: exactly the files the page loads, the contract byte for byte the HiNotes
// window's, and every file served as its source reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/acl.hpp"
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

TEST(FrontendAssets, HoldsThePageItsModuleStyleSheetAndTheContract) {
    std::vector<std::string> paths;
    for (auto path : frontend_assets().paths()) {
        paths.emplace_back(path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"assets/app.css", "assets/app.js",
                                               "assets/hinotes-contract.js", "index.html"}));
}

TEST(FrontendAssets, EmbedsEachFileUnchanged) {
    EXPECT_EQ(embedded("assets/hinotes-contract.js"),
              read_source("app/scripts/hinotes-contract.js"));
    EXPECT_EQ(embedded("index.html"), read_source("frontend/index.html"));
    EXPECT_EQ(embedded("assets/app.js"), read_source("frontend/assets/app.js"));
    EXPECT_EQ(embedded("assets/app.css"), read_source("frontend/assets/app.css"));
}

TEST(FrontendAssets, PageLoadsTheContractBeforeItsModule) {
    const std::string page = embedded("index.html");
    const auto contract = page.find("<script src=\"assets/hinotes-contract.js\"></script>");
    const auto module = page.find("<script type=\"module\" src=\"assets/app.js\"></script>");
    ASSERT_NE(contract, std::string::npos);
    ASSERT_NE(module, std::string::npos);
    EXPECT_LT(contract, module);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"assets/app.css\">"), std::string::npos);
}

// The about tab's donation button goes through the opener, which opens only what the main
// window's capability allows.
TEST(FrontendAssets, DonationPageLiesWithinTheOpenersScope) {
    std::smatch match;
    const std::string script = read_source("frontend/assets/app.js");
    ASSERT_TRUE(
        std::regex_search(script, match, std::regex("DONATION_PAGE_URL = '(https://[^']+)'")));
    const std::string url = match[1];

    auto table = vellumtrack::desktop::GrantTable::from_capabilities(
        {nlohmann::json::parse(read_source("config/capabilities/main-window.json")),
         nlohmann::json::parse(read_source("config/capabilities/hinotes-bridge.json"))});
    ASSERT_TRUE(table) << table.error().message;
    auto grant = table->check("plugin:opener|open_url",
                              vellumtrack::desktop::Caller{"main", "vtapp://localhost/index.html"});
    ASSERT_TRUE(grant.has_value());
    ASSERT_NE(grant->scope, nullptr);
    EXPECT_TRUE(vellumtrack::desktop::scope_url_allowed(*grant->scope, url));
    EXPECT_FALSE(vellumtrack::desktop::scope_url_allowed(
        *grant->scope, "http://" + url.substr(std::string("https://").size())));
    EXPECT_FALSE(vellumtrack::desktop::scope_url_allowed(*grant->scope, "https://example.org/"));
}

}  // namespace

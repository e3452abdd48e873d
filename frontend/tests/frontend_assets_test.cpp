// The embedded page: exactly the files the page loads, the template-label normaliser byte for byte
// the HiNotes window's, and every file served as its source reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

// The page's own modules as they lie in frontend/assets/ (app.js starts the page).
const std::vector<std::string> kPageModules = {
    "app.js",
    "dashboard/actions.js",
    "dashboard/checklist.js",
    "dashboard/history-tab.js",
    "dashboard/labels.js",
    "dashboard/polls.js",
    "dashboard/progress.js",
    "dashboard/run-tab.js",
    "dashboard/schedule-tab.js",
    "dashboard/screen.js",
    "dashboard/state.js",
    "dashboard/template-check.js",
    "dashboard/view.js",
    "forms/checks.js",
    "forms/codex.js",
    "forms/engine.js",
    "forms/fields.js",
    "forms/file-names.js",
    "forms/sections.js",
    "forms/templates.js",
    "lib/backend.js",
    "lib/catalogues.js",
    "lib/dom.js",
    "lib/format.js",
    "lib/icons.js",
    "lib/template-label.js",
    "recovery/screen.js",
    "settings/about.js",
    "settings/engine-tab.js",
    "settings/save.js",
    "settings/screen.js",
    "settings/state.js",
    "settings/tabs.js",
    "shell/boot.js",
    "shell/deep-links.js",
    "shell/leave-guard.js",
    "shell/shell.js",
    "updates/store.js",
    "updates/views.js",
    "wizard/screen.js",
    "wizard/state.js",
    "wizard/steps.js",
};

TEST(FrontendAssets, HoldsThePageItsModulesStyleSheetAndTheTemplateLabelNormaliser) {
    std::vector<std::string> paths;
    for (auto path : frontend_assets().paths()) {
        paths.emplace_back(path);
    }
    std::vector<std::string> expected = {"assets/app.css", "assets/configuration.js",
                                         "assets/template-label.js", "index.html"};
    for (const auto& module : kPageModules) {
        expected.push_back("assets/" + module);
    }
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST(FrontendAssets, EmbedsEachFileUnchanged) {
    EXPECT_EQ(embedded("assets/template-label.js"), read_source("app/scripts/template-label.js"));
    EXPECT_EQ(embedded("index.html"), read_source("frontend/index.html"));
    EXPECT_EQ(embedded("assets/app.css"), read_source("frontend/assets/app.css"));
    for (const auto& module : kPageModules) {
        EXPECT_EQ(embedded("assets/" + module), read_source("frontend/assets/" + module)) << module;
    }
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

// A module left out costs the start one more round of imports; one that is gone, a failed load.
TEST(FrontendAssets, PagePreloadsEveryModuleOfItsGraph) {
    const std::string page = embedded("index.html");
    const std::string prefix = "<link rel=\"modulepreload\" href=\"assets/";
    std::vector<std::string> preloaded;
    for (auto at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
        const auto start = at + prefix.size();
        preloaded.push_back(page.substr(start, page.find('"', start) - start));
    }
    std::vector<std::string> expected = kPageModules;
    expected.emplace_back("configuration.js");
    std::sort(preloaded.begin(), preloaded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(preloaded, expected);
}

// The page shows what the configuration holds, made into a module by the build.
TEST(FrontendAssets, TheConfigurationModuleCarriesTheConfiguredDonationPage) {
    const std::string module = embedded("assets/configuration.js");
    const std::string declaration = "export const DONATION = ";
    const auto start = module.find(declaration);
    ASSERT_NE(start, std::string::npos) << module;
    const auto end = module.rfind(';');
    ASSERT_NE(end, std::string::npos);
    const auto value = nlohmann::json::parse(
        module.substr(start + declaration.size(), end - start - declaration.size()));
    EXPECT_EQ(value,
              nlohmann::json::parse(read_source("config/vellumtrack.conf.json"))["donation"]);
}

}  // namespace

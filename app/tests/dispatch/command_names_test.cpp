// The command declarations against what names commands outside C++: the capability documents that
// grant them, the front end's modules that invoke them and the HiNotes page scripts that hand
// results back. A name changed on one side only fails here, either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kSource = VT_SOURCE_DIR;
constexpr std::string_view kFrameworkPrefix = "plugin:";

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Names declared() {
    Names names;
    for (const CommandInfo& command : kCommands) {
        names.emplace(command.name);
    }
    return names;
}

// The application commands a capability document names, allowed or denied.
Names granted(const std::string& document) {
    const auto capability =
        nlohmann::json::parse(file_text(kSource / "config/capabilities" / document));
    Names names;
    for (const char* kind : {"allow", "deny"}) {
        for (const auto& entry : capability.value(kind, nlohmann::json::array())) {
            const std::string key =
                entry.is_string() ? entry.get<std::string>() : entry.value("command", "");
            if (!key.starts_with(kFrameworkPrefix)) {
                names.insert(key);
            }
        }
    }
    return names;
}

// Each literal name in `pattern`'s first group, over the scripts under `folder`; a call that takes
// its name from elsewhere (`unchecked`) is reported, as the name would escape the check.
Names called(const fs::path& folder, const std::regex& pattern, const std::regex& unchecked) {
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".js") {
            continue;
        }
        const std::string script = file_text(entry.path());
        for (std::sregex_iterator it(script.begin(), script.end(), pattern), end; it != end; ++it) {
            if (!(*it)[1].str().starts_with(kFrameworkPrefix)) {
                names.insert((*it)[1].str());
            }
        }
        // The first group marks the function's own definition.
        for (std::sregex_iterator it(script.begin(), script.end(), unchecked), end; it != end;
             ++it) {
            EXPECT_TRUE((*it)[1].matched)
                << entry.path() << " calls a command by a name it does not spell: " << it->str();
        }
    }
    return names;
}

Names main_page_calls() {
    return called(kSource / "frontend/assets", std::regex(R"(invokeCommand\('([^']*)')"),
                  std::regex(R"((function\s+)?\binvokeCommand\((?!'))"));
}

Names page_script_calls() {
    return called(kSource / "app/scripts", std::regex(R"(transport\.send\('([^']*)')"),
                  std::regex(R"((function\s+)?\btransport\.send\((?!'))"));
}

Names joined(const Names& a, const Names& b) {
    Names all = a;
    all.insert(b.begin(), b.end());
    return all;
}

// Every command is granted to exactly one window's pages, and no document names a command that is
// not declared.
TEST(CommandNames, TheCapabilityDocumentsGrantExactlyTheDeclaredCommands) {
    const Names main = granted("main-window.json");
    const Names bridge = granted("hinotes-bridge.json");
    EXPECT_EQ(joined(main, bridge), declared());
    for (const std::string& name : main) {
        EXPECT_FALSE(bridge.contains(name)) << name << " is granted to both windows";
    }
}

// The front end calls only what its window is granted, the page scripts likewise; what neither
// calls is the main window's probing of the HiNotes page and its downloads, kept for diagnosis.
TEST(CommandNames, ThePagesCallOnlyDeclaredCommandsOfTheirWindow) {
    const Names main_page = main_page_calls();
    const Names page_scripts = page_script_calls();
    const Names main = granted("main-window.json");
    const Names bridge = granted("hinotes-bridge.json");
    const Names commands = declared();
    for (const std::string& name : main_page) {
        EXPECT_TRUE(commands.contains(name) && main.contains(name))
            << "the front end calls " << name;
    }
    for (const std::string& name : page_scripts) {
        EXPECT_TRUE(commands.contains(name) && bridge.contains(name))
            << "a page script calls " << name;
    }
    Names uncalled;
    for (const std::string& name : commands) {
        if (!main_page.contains(name) && !page_scripts.contains(name)) {
            uncalled.insert(name);
        }
    }
    EXPECT_EQ(uncalled, (Names{std::string(commands::RunDomProbe::name),
                               std::string(commands::StartDownloadWatch::name),
                               std::string(commands::PollDownloadWatch::name)}));
}

TEST(CommandNames, EachNameIsDeclaredOnce) {
    EXPECT_EQ(declared().size(), kCommands.size());
}

}  // namespace
}  // namespace vellumtrack::app

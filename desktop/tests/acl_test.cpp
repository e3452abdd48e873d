/*
 * Tests how GrantTable decides whether a window showing a given page may call a command. table_of
 * turns capability documents into a table, and the tests put Caller values to check or ask
 * grants_anything about a window and page. kMain and kBridge are the shared documents; tests add
 * their own for deny rules and link clicks. The last two tests cover documents that must be
 * refused and the capability files of the application itself.
 */
#include "desktop/acl.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellumtrack::desktop {
namespace {

using nlohmann::json;

// On failure this records the error and returns an empty table, so the calling test runs on and
// its expected grants fail as well.
GrantTable table_of(std::vector<json> docs) {
    auto table = GrantTable::from_capabilities(docs);
    EXPECT_TRUE(table) << (table ? "" : table.error().message);
    return table ? std::move(table).value() : GrantTable{};
}

// Allows local pages only. The list mixes both forms of entry: a bare command name, and an object
// that ties a scope to the command.
const json kMain = json::parse(R"({
  "identifier": "main-window", "windows": ["main"], "pages": {"local": true},
  "allow": ["load_settings", "plugin:event|listen",
            {"command": "plugin:opener|open_url",
             "scope": {"allow": [{"url": "https://donate.example/*"}], "deny": []}}]
})");
// Covers another window, on local pages and on one remote host, so tests can tell a refusal by
// window from a refusal by page.
const json kBridge = json::parse(R"({
  "identifier": "hinotes-bridge", "windows": ["hinotes"],
  "pages": {"local": true, "remote": ["https://hinotes.example/*"]},
  "allow": ["submit_bridge_result", "plugin:deep-link|get_current"]
})");

struct DecisionCase {
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
};

TEST(GrantTable, DecidesByCommandWindowAndPage) {
    GrantTable table = table_of({kMain, kBridge});
    // The refused rows pin down that command names are case sensitive, that "localhost" with port
    // 8080 or with http is not a local page, and that the window "hinotes" does not cover
    // "hinotes-oauth-1". Both documents are loaded together, so the rows also show that grants do
    // not leak from one to the other.
    const DecisionCase cases[] = {
        {"load_settings", "main", "vtapp://localhost/index.html", true},
        {"load_settings", "main", "vtapp://localhost/", true},
        {"Load_settings", "main", "vtapp://localhost/index.html", false},
        {"load_settings", "hinotes", "vtapp://localhost/index.html", false},
        {"load_settings", "main", "https://hinotes.example/", false},
        {"load_settings", "main", "vtapp://localhost:8080/index.html", false},
        {"load_settings", "main", "http://localhost/index.html", false},
        {"submit_bridge_result", "main", "vtapp://localhost/index.html", false},
        {"submit_bridge_result", "hinotes", "https://hinotes.example/notes", true},
        {"submit_bridge_result", "hinotes", "http://hinotes.example/notes", false},
        {"submit_bridge_result", "hinotes", "https://other.example/", false},
        {"submit_bridge_result", "hinotes", "vtapp://localhost/index.html", true},
        {"submit_bridge_result", "hinotes-oauth-1", "https://hinotes.example/", false},
        {"plugin:deep-link|get_current", "hinotes", "https://hinotes.example/", true},
        {"plugin:deep-link|get_current", "main", "vtapp://localhost/", false},
        {"unknown_command", "main", "vtapp://localhost/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.check(c.command, Caller{c.window, c.url}).has_value(), c.allowed)
            << c.command << " from " << c.window << " at " << c.url;
    }
}

TEST(GrantTable, DenyWinsAndScopesTravelWithTheGrant) {
    // In this initializer syntax, a list of pairs that start with a string becomes a JSON object,
    // while a single item in braces, such as {"ma*"}, becomes an array.
    json deny = {{"identifier", "no-settings"},
                 {"windows", {"ma*"}},
                 {"pages", {{"local", true}}},
                 {"deny", {"load_settings"}}};
    GrantTable table = table_of({kMain, deny});
    // The window pattern "ma*" covers "main", so the deny entry beats the allow entry in kMain.
    // The next check shows that it takes away that one command and nothing else.
    EXPECT_FALSE(table.check("load_settings", Caller{"main", "vtapp://localhost/"}));
    EXPECT_TRUE(table.check("plugin:event|listen", Caller{"main", "vtapp://localhost/"}));

    auto grant = table.check("plugin:opener|open_url", Caller{"main", "vtapp://localhost/"});
    ASSERT_TRUE(grant);
    // Has to be an ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(grant->scope, nullptr);
    EXPECT_TRUE(scope_url_allowed(*grant->scope, "https://donate.example/page"));
    EXPECT_FALSE(scope_url_allowed(*grant->scope, "http://donate.example/page"));
    // The host name appears in this address, but the scheme is not https, so the scope must not
    // accept it.
    EXPECT_FALSE(scope_url_allowed(*grant->scope, "mailto:someone@donate.example"));
    // Neither document names the window "other", so nothing is granted, whatever the deny rule
    // says.
    EXPECT_EQ(table.check("load_settings", Caller{"other", "vtapp://localhost/"}), std::nullopt);
}

TEST(GrantTable, ALinkClicksOnlyGrantAdmitsTheLinkHandlerAlone) {
    const json links = json::parse(R"({
      "identifier": "links", "windows": ["hinotes"], "pages": {"remote": ["https://h.example/*"]},
      "allow": [{"command": "plugin:opener|open_url", "linkClicksOnly": true,
                 "scope": {"allow": [{"url": "https://*"}], "deny": []}}]
    })");
    GrantTable table = table_of({kMain, links});
    const char* open_url = "plugin:opener|open_url";
    // Caller's third field is left out here, so this stands for an ordinary call from the page,
    // which a linkClicksOnly grant must not admit.
    EXPECT_FALSE(table.check(open_url, Caller{"hinotes", "https://h.example/n"}));
    auto clicked = table.check(open_url, Caller{"hinotes", "https://h.example/n", true});
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(scope_url_allowed(*clicked->scope, "https://example.org/"));
    // The link click flag does not replace the page check: the same window on an ungranted host is
    // still refused.
    EXPECT_FALSE(table.check(open_url, Caller{"hinotes", "https://other.example/", true}));
    // Another capability's grant is its own: the main window's page may still call it.
    EXPECT_TRUE(table.check(open_url, Caller{"main", "vtapp://localhost/"}));
}

// Whether a window's message is read at all: some grant for that window on that page, a link
// handler's included.
TEST(GrantTable, TellsWhetherAWindowOnAPageMayCallAnything) {
    const json links = json::parse(R"({
      "identifier": "links", "windows": ["viewer"], "pages": {"remote": ["https://h.example/*"]},
      "allow": [{"command": "plugin:opener|open_url", "linkClicksOnly": true}]
    })");
    GrantTable table = table_of({kMain, kBridge, links});
    // "viewer" holds nothing but a linkClicksOnly grant and still counts on its remote page,
    // though not on a local one. The last row expects an empty URL to count as no granted page,
    // even for a window that has grants.
    const struct {
        const char* window;
        const char* url;
        bool anything;
    } cases[] = {
        {"main", "vtapp://localhost/index.html", true},
        {"main", "https://hinotes.example/", false},
        {"hinotes", "https://hinotes.example/notes", true},
        {"hinotes", "https://other.example/", false},
        {"hinotes-oauth-1", "https://hinotes.example/", false},
        {"viewer", "https://h.example/n", true},
        {"viewer", "vtapp://localhost/", false},
        {"stranger", "vtapp://localhost/", false},
        {"main", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.grants_anything(c.window, c.url), c.anything)
            << c.window << " at " << c.url;
    }
    // A default table grants nothing, which makes it a fitting fallback in table_of.
    EXPECT_FALSE(GrantTable{}.grants_anything("main", "vtapp://localhost/"));
}

TEST(GrantTable, RefusesMalformedCapabilities) {
    // In order, the documents have: an array at the top, no window, no pages, a non-boolean
    // "local", a remote entry without a scheme, a number as a command, an empty command name,
    // "windows" as a string, and a non-boolean "linkClicksOnly".
    const char* bad[] = {
        R"([])",
        R"({"windows": [], "pages": {"local": true}, "allow": ["a"]})",
        R"({"windows": ["main"], "allow": ["a"]})",
        R"({"windows": ["main"], "pages": {"local": "yes"}, "allow": ["a"]})",
        R"({"windows": ["main"], "pages": {"remote": ["not a pattern"]}, "allow": ["a"]})",
        R"({"windows": ["main"], "pages": {"local": true}, "allow": [42]})",
        R"({"windows": ["main"], "pages": {"local": true}, "allow": [""]})",
        R"({"windows": "main", "pages": {"local": true}, "allow": ["a"]})",
        R"({"windows": ["main"], "pages": {"local": true},
            "allow": [{"command": "a", "linkClicksOnly": "yes"}]})",
    };
    for (const char* text : bad) {
        // json::parse throws on broken syntax here, so each text must be valid JSON and wrong only
        // in its content.
        EXPECT_FALSE(GrantTable::from_capabilities({json::parse(text)})) << text;
    }
}

json read_json(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, a missing or broken file yields a discarded value instead of a throw,
    // which leaves the verdict to from_capabilities.
    return json::parse(text.str(), nullptr, false);
}

TEST(GrantTable, LoadsTheApplicationsCapabilities) {
    // VT_CONFIG_DIR must be a string literal, since the paths are formed by joining adjacent
    // literals at compile time.
    auto table = GrantTable::from_capabilities(
        {read_json(VT_CONFIG_DIR "/capabilities/main-window.json"),
         read_json(VT_CONFIG_DIR "/capabilities/hinotes-bridge.json")});
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_TRUE(
        table->check("plugin:event|listen", Caller{"main", "vtapp://localhost/index.html"}));
    // Even with both files loaded into one table, the main window must not gain the command that
    // answers for the bridge.
    EXPECT_FALSE(table->check("submit_bridge_result", Caller{"main", "vtapp://localhost/"}));
}

}  // namespace
}  // namespace vellumtrack::desktop

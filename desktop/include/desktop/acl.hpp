// The grant table: which window, showing which page, may call which command. Deny by default:
// a command that no entry grants to the caller is refused before any handler sees it.
//
// It is built from capability documents (JSON, kept in config/):
//
//   {
//     "identifier": "hinotes-bridge",
//     "description": "free text",
//     "windows": ["hinotes"],                    // window label globs ('*', '?')
//     "pages": { "local": true,                  // the embedded assets (vtapp://localhost/…)
//                "remote": ["https://example.com/*"] },   // URL patterns (url_pattern.hpp)
//     "allow": [ "submit_bridge_result",         // a command key
//                { "command": "plugin:opener|open_url",   // a command key with a scope
//                  "scope": { "allow": [{ "url": "https://example.com/*" }], "deny": [] },
//                  "linkClicksOnly": true } ],    // only the layer's link handler (opener.hpp)
//     "deny":  [ "some_command" ]                // same shapes; a matching deny always wins
//   }
//
// A command key is the application command's name, or "plugin:<plugin>|<command>" for the
// layer's own commands: "plugin:event|listen", "plugin:event|unlisten",
// "plugin:deep-link|get_current", "plugin:opener|open_url". Keys compare exactly (case too).
// Each capability adds, for every key it names, one entry per kind of page it covers.
//
// Thread affinity: built once before the application runs; read-only and shared afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/error.hpp"
#include "desktop/url_pattern.hpp"

namespace vellumtrack::desktop {

// What a scoped permission carries; the command that receives it reads the values.
struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct GrantEntry {
    bool local_pages = false;            // covers the embedded assets
    std::optional<UrlPattern> remote;    // or pages whose URL matches this pattern
    std::vector<std::string> windows;    // label globs
    std::optional<std::uint64_t> scope;  // index into the table's scopes
    // Only for the layer's own link handler on a user's click; a page script's call is refused.
    bool link_clicks_only = false;
};

// Who is calling: the window's label, the page's URL, and whether the call comes from the
// layer's link handler on a user's click rather than from a page script.
struct Caller {
    std::string_view window;
    std::string_view url;
    bool link_click = false;
};

struct Grant {
    const CommandScope* scope = nullptr;  // the scope of the allowing entry, if it has one
};

class GrantTable {
  public:
    GrantTable() = default;

    // Builds the table from capability documents; any malformed part is an error naming it.
    static Result<GrantTable> from_capabilities(const std::vector<nlohmann::json>& documents);

    // The access decision. nullopt: refused.
    std::optional<Grant> check(std::string_view command, const Caller& caller) const;

    // Whether some entry allows some command to this window on this page, link clicks included:
    // a message from anywhere else is refused before it is read.
    bool grants_anything(std::string_view window, std::string_view url) const;

    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& allowed() const {
        return allowed_;
    }

  private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_;
    std::vector<CommandScope> scopes_;
};

// True when the URL is one of the application's own pages (served from the embedded assets).
bool is_local_page(std::string_view url);

// Glob over a whole text where '*' stands for any run of characters (opener scopes).
bool scope_url_allowed(const CommandScope& scope, std::string_view url);

}  // namespace vellumtrack::desktop

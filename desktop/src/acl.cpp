/*
 * Decides whether a page in a given window may run a command, using grants read from JSON
 * capability documents. from_capabilities flattens each document into entries filed under command
 * keys, in one map for allowed and one for denied commands, while scopes are stored apart and
 * referred to by index. check consults the denied map first and the allowed map second, testing
 * entries with entry_matches. The grant it returns can point at a scope, the structure whose URL
 * lists scope_url_allowed reads.
 */
#include "desktop/acl.hpp"

#include "desktop/assets.hpp"

namespace vellumtrack::desktop {
namespace {

// An entry applies when one of its window patterns fits, the call came from a link click if the
// entry demands that, and the page fits. With local_pages set, only the app's own pages count and
// remote is ignored; with neither set, nothing matches.
bool entry_matches(const GrantEntry& entry, const Caller& caller) {
    bool window_ok = false;
    for (const auto& pattern : entry.windows) {
        if (glob_match(pattern, caller.window)) {
            window_ok = true;
            break;
        }
    }
    if (!window_ok || (entry.link_clicks_only && !caller.link_click)) {
        return false;
    }
    if (entry.local_pages) {
        return is_local_page(caller.url);
    }
    return entry.remote && entry.remote->matches(caller.url);
}

// An absent key gives an empty list, not an error, so the caller decides whether empty is
// acceptable: from_capabilities refuses an empty "windows" but accepts an empty "remote". A key
// that is present must hold an array, so null fails, and a single item of another type fails the
// whole read.
Result<std::vector<std::string>> read_strings(const nlohmann::json& doc, const char* key,
                                              const std::string& where) {
    std::vector<std::string> out;
    if (!doc.contains(key)) {
        return out;
    }
    const auto& list = doc.at(key);
    if (!list.is_array()) {
        return err(Error{where + ": \"" + key + "\" must be a list of texts"});
    }
    for (const auto& item : list) {
        if (!item.is_string()) {
            return err(Error{where + ": \"" + key + "\" must be a list of texts"});
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// A port makes the page foreign even when scheme and host fit. A URL that does not parse is not
// local either, which asset_path_from_url relies on.
bool is_local_page(std::string_view url) {
    auto parts = parse_url(url);
    return parts && parts->scheme == kAssetScheme && parts->host == kAssetHost && !parts->port;
}

// Deny wins: a URL found in both lists is refused, and an empty allow list refuses every URL.
// Items without a text "url" match nothing.
bool scope_url_allowed(const CommandScope& scope, std::string_view url) {
    auto listed = [url](const std::vector<nlohmann::json>& list) {
        for (const auto& item : list) {
            if (item.is_object() && item.contains("url") && item["url"].is_string() &&
                glob_match(item["url"].get<std::string>(), url)) {
                return true;
            }
        }
        return false;
    };
    return listed(scope.allow) && !listed(scope.deny);
}

// The first error ends the whole build, so the caller gets either a table of all documents or no
// table.
Result<GrantTable> GrantTable::from_capabilities(const std::vector<nlohmann::json>& documents) {
    GrantTable table;
    for (std::size_t index = 0; index < documents.size(); ++index) {
        const auto& doc = documents[index];
        std::string where = "capability " + std::to_string(index + 1);
        if (!doc.is_object()) {
            return err(Error{where + ": not a JSON object"});
        }
        if (doc.contains("identifier") && doc["identifier"].is_string()) {
            where = "capability \"" + doc["identifier"].get<std::string>() + "\"";
        }
        auto windows = read_strings(doc, "windows", where);
        if (!windows) {
            return err(windows.error());
        }
        if (windows->empty()) {
            return err(Error{where + ": names no window"});
        }
        std::vector<GrantEntry> page_entries;
        // A missing "pages" becomes an empty object, which yields no page entry and is refused
        // further down as covering no page.
        const auto pages = doc.value("pages", nlohmann::json::object());
        if (!pages.is_object()) {
            return err(Error{where + ": \"pages\" must be an object"});
        }
        // Tested beforehand because value() throws when the stored value has the wrong type.
        if (pages.contains("local") && !pages["local"].is_boolean()) {
            return err(Error{where + ": \"pages.local\" must be true or false"});
        }
        if (pages.value("local", false)) {
            GrantEntry entry;
            entry.local_pages = true;
            entry.windows = *windows;
            page_entries.push_back(entry);
        }
        auto remotes = read_strings(pages, "remote", where);
        if (!remotes) {
            return err(remotes.error());
        }
        for (const auto& text : *remotes) {
            auto pattern = UrlPattern::parse(text);
            if (!pattern) {
                return err(Error{where + ": " + pattern.error().message});
            }
            GrantEntry entry;
            entry.remote = *pattern;
            entry.windows = *windows;
            page_entries.push_back(entry);
        }
        if (page_entries.empty()) {
            return err(Error{where + ": covers no page"});
        }
        for (const char* kind : {"allow", "deny"}) {
            if (!doc.contains(kind)) {
                continue;
            }
            if (!doc[kind].is_array()) {
                return err(Error{where + ": \"" + kind + "\" must be a list"});
            }
            // The view makes == compare characters; on two plain char pointers it would compare
            // addresses.
            auto& target = std::string_view(kind) == "allow" ? table.allowed_ : table.denied_;
            for (const auto& item : doc[kind]) {
                std::string key;
                std::optional<std::uint64_t> scope;
                bool link_clicks_only = false;
                if (item.is_string()) {
                    key = item.get<std::string>();
                } else if (item.is_object() && item.contains("command") &&
                           item["command"].is_string()) {
                    key = item["command"].get<std::string>();
                    if (item.contains("linkClicksOnly")) {
                        if (!item["linkClicksOnly"].is_boolean()) {
                            return err(Error{where + ": \"linkClicksOnly\" of " + key +
                                             " must be true or false"});
                        }
                        link_clicks_only = item["linkClicksOnly"].get<bool>();
                    }
                    if (item.contains("scope")) {
                        const auto& s = item["scope"];
                        CommandScope parsed;
                        for (const char* side : {"allow", "deny"}) {
                            if (!s.contains(side)) {
                                continue;
                            }
                            if (!s[side].is_array()) {
                                return err(
                                    Error{where + ": the scope of " + key + " must hold lists"});
                            }
                            auto& list =
                                std::string_view(side) == "allow" ? parsed.allow : parsed.deny;
                            for (const auto& value : s[side]) {
                                list.push_back(value);
                            }
                        }
                        // The index is taken before the push, so the first scope gets 0. An index
                        // stays right while scopes_ grows during the build, where a pointer could
                        // be left dangling.
                        scope = table.scopes_.size();
                        table.scopes_.push_back(std::move(parsed));
                    }
                } else {
                    return err(Error{where + ": an entry of \"" + kind +
                                     "\" is neither a command nor {\"command\": …}"});
                }
                if (key.empty()) {
                    return err(Error{where + ": an empty command key"});
                }
                // Every command is combined with every page entry of its document: local pages
                // plus two remote patterns give three entries, so four allowed commands add
                // twelve. The copies share one scope index.
                for (auto entry : page_entries) {
                    entry.scope = scope;
                    entry.link_clicks_only = link_clicks_only;
                    target[key].push_back(entry);
                }
            }
        }
    }
    return table;
}

// A matching deny entry ends the search before the allowed map is looked at. A command found in
// neither map is refused, so access has to be granted explicitly.
std::optional<Grant> GrantTable::check(std::string_view command, const Caller& caller) const {
    if (auto denied = denied_.find(command); denied != denied_.end()) {
        for (const auto& entry : denied->second) {
            if (entry_matches(entry, caller)) {
                return std::nullopt;
            }
        }
    }
    auto allowed = allowed_.find(command);
    if (allowed == allowed_.end()) {
        return std::nullopt;
    }
    // The first matching entry settles the scope; scopes of later matches are not merged in.
    // Entries stand in document order, so the order of capabilities matters when two grant the
    // same command.
    for (const auto& entry : allowed->second) {
        if (entry_matches(entry, caller)) {
            Grant grant;
            if (entry.scope) {
                // Points into this table, so the grant's scope must not be used after the table is
                // gone.
                grant.scope = &scopes_[*entry.scope];
            }
            return grant;
        }
    }
    return std::nullopt;
}

bool GrantTable::grants_anything(std::string_view window, std::string_view url) const {
    // Posing as a link click lets entries limited to link clicks count too. Only allow entries are
    // consulted here, so the answer does not promise that check will pass a particular command.
    const Caller caller{window, url, true};
    for (const auto& [command, entries] : allowed_) {
        for (const auto& entry : entries) {
            if (entry_matches(entry, caller)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace vellumtrack::desktop

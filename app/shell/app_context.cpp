/*
 * Turns the embedded documents into one AppContext, or into the first error met on the way. The
 * configuration document is read first, because both capability documents are completed from it:
 * the donation site's pattern goes into the main window's opener scope, the origin's page pattern
 * into the HiNotes capability's remote pages. The grant table is built after that, so it sees the
 * completed copies and not the documents as embedded.
 */
#include "app_context.hpp"

#include <nlohmann/json.hpp>

#include "app_config_files.hpp"
#include "donation_page.hpp"
#include "hinotes_origin.hpp"
#include "window_icon.hpp"

namespace vellumtrack::app {

namespace {

core::Result<nlohmann::json, std::string> read_document(const desktop::AssetTable& files,
                                                        const char* path) {
    auto text = files.read(path);
    if (!text) {
        return core::err(std::string(path) + ": " + text.error().message);
    }
    // With exceptions turned off, a syntax error comes back as a discarded value and becomes an
    // error text below instead of a throw.
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return core::err(std::string(path) + ": not a JSON object");
    }
    return document;
}

// The configured text at /section/key, or an error that names it.
core::Result<std::string, std::string> configured_text(const nlohmann::json& document,
                                                       const char* section, const char* key) {
    // Stays null when the section is missing or is no object, so those cases end in the same error
    // as a value of another type.
    nlohmann::json value;
    if (const auto found = document.find(section); found != document.end() && found->is_object()) {
        value = found->value(key, nlohmann::json());
    }
    if (!value.is_string()) {
        return core::err(std::string(kConfigDocument) + ": /" + section + "/" + key +
                         " must be a text");
    }
    return value.get<std::string>();
}

// The opener's one scope: every page of the donation site.
void grant_donation_site(nlohmann::json& capability, const std::string& pattern) {
    for (auto& entry : capability["allow"]) {
        // An entry that is not an object is passed over first, since value() throws on one.
        if (entry.is_object() && entry.value("command", "") == "plugin:opener|open_url") {
            // The assignment replaces any list the document had, leaving the configured site as
            // the entry's only allowed pattern: [{"url": pattern}].
            entry["scope"]["allow"] = nlohmann::json::array({{{"url", pattern}}});
        }
    }
}

}  // namespace

const desktop::AssetTable& embedded_config_files() {
    return app_config_files();
}

core::Result<AppContext, std::string> build_app_context(const desktop::AssetTable& files,
                                                        const char* origin_override) {
    auto text = files.read(kConfigDocument);
    if (!text) {
        return core::err(std::string(kConfigDocument) + ": " + text.error().message);
    }
    auto config = desktop::AppConfig::parse(*text);
    if (!config) {
        return core::err(std::string(kConfigDocument) + ": " + config.error().message);
    }
    // The same text once more as plain JSON, from which the two configured texts are looked up by
    // section and key.
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    auto configured = configured_text(document, "hinotes", "origin");
    if (!configured) {
        return core::err(configured.error());
    }
    auto origin = effective_hinotes_origin(*configured, origin_override);
    if (!origin) {
        return core::err(origin.error());
    }
    auto donation_page = configured_text(document, "donation", "url");
    if (!donation_page) {
        return core::err(donation_page.error());
    }
    auto donation_site = donation_site_pattern(*donation_page);
    if (!donation_site) {
        return core::err(donation_site.error());
    }
    // The icon comes from a table of its own, so the `files` a caller passes in has no effect on
    // it.
    auto icon = window_icon().read(kWindowIconPath);
    if (!icon) {
        return core::err(std::string(kWindowIconPath) + ": " + icon.error().message);
    }

    auto main_window = read_document(files, kMainWindowCapability);
    if (!main_window) {
        return core::err(main_window.error());
    }
    auto hinotes = read_document(files, kHinotesCapability);
    if (!hinotes) {
        return core::err(hinotes.error());
    }
    grant_donation_site(*main_window, *donation_site);
    (*hinotes)["pages"]["remote"] = nlohmann::json::array({hinotes_page_pattern(*origin)});
    auto grants = desktop::GrantTable::from_capabilities({*main_window, *hinotes});
    if (!grants) {
        return core::err(grants.error().message);
    }
    // In the order of AppContext's fields. The origin and the icon both fill string fields, so
    // swapping them would still compile.
    return AppContext{std::move(config).value(), std::move(grants).value(),
                      std::move(origin).value(), std::move(icon).value()};
}

}  // namespace vellumtrack::app

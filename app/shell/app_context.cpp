#include "app_context.hpp"

#include <nlohmann/json.hpp>

#include "app_config_files.hpp"
#include "hinotes_origin.hpp"

namespace vellumtrack::app {

namespace {

core::Result<nlohmann::json, std::string> read_document(const desktop::AssetTable& files,
                                                        const char* path) {
    auto text = files.read(path);
    if (!text) {
        return core::err(std::string(path) + ": " + text.error().message);
    }
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return core::err(std::string(path) + ": not a JSON object");
    }
    return document;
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
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    nlohmann::json configured;
    if (const auto section = document.find("hinotes");
        section != document.end() && section->is_object()) {
        configured = section->value("origin", nlohmann::json());
    }
    if (!configured.is_string()) {
        return core::err(std::string(kConfigDocument) + ": /hinotes/origin must be a text");
    }
    auto origin = effective_hinotes_origin(configured.get<std::string>(), origin_override);
    if (!origin) {
        return core::err(origin.error());
    }

    auto main_window = read_document(files, kMainWindowCapability);
    if (!main_window) {
        return core::err(main_window.error());
    }
    auto hinotes = read_document(files, kHinotesCapability);
    if (!hinotes) {
        return core::err(hinotes.error());
    }
    (*hinotes)["pages"]["remote"] = nlohmann::json::array({hinotes_page_pattern(*origin)});
    auto grants = desktop::GrantTable::from_capabilities({*main_window, *hinotes});
    if (!grants) {
        return core::err(grants.error().message);
    }
    return AppContext{std::move(config).value(), std::move(grants).value(),
                      std::move(origin).value()};
}

}  // namespace vellumtrack::app

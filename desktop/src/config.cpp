/*
 * Reads the application's JSON configuration into an AppConfig and refuses it at the first value
 * that breaks a rule. AppConfig::parse handles the top level and passes each window to
 * parse_window; both use read_optional, which leaves a default in place when a key is absent.
 * Errors carry a slash-separated path to the offending value, built up as parsing descends. Plugin
 * settings are kept as raw JSON and only interpreted on request, as deep_link_schemes does.
 */
#include "desktop/config.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

namespace vellumtrack::desktop {
namespace {

using nlohmann::json;

Error at(const std::string& path, const std::string& what) {
    return Error{"configuration: \"" + path + "\" " + what};
}

// Absent and null both leave out untouched, so the value it held before the call serves as the
// default. The type of out selects the check, and whatever is neither bool nor text is treated as
// a whole number.
template <class T>
Status read_optional(const json& object, const char* key, const std::string& path, T& out) {
    if (!object.contains(key) || object[key].is_null()) {
        return {};
    }
    const json& value = object[key];
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            return err(at(path + "/" + key, "must be true or false"));
        }
        out = value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            return err(at(path + "/" + key, "must be a text"));
        }
        out = value.get<std::string>();
    } else {
        // A number written as 800.0 is parsed as floating point and refused here, although its
        // value is whole.
        if (!value.is_number_integer()) {
            return err(at(path + "/" + key, "must be a whole number"));
        }
        auto number = value.get<long long>();
        // The limit also ensures that the narrowing to int below cannot lose anything.
        if (number < -1000000 || number > 1000000) {
            return err(at(path + "/" + key, "is out of range"));
        }
        out = static_cast<int>(number);
    }
    return {};
}

Result<WindowConfig> parse_window(const json& value, const std::string& path) {
    if (!value.is_object()) {
        return err(at(path, "must be an object"));
    }
    WindowConfig window;
    // Read into locals first, so that the window's position is set only once both coordinates are
    // known to be given.
    int x = 0, y = 0;
    bool has_x = value.contains("x"), has_y = value.contains("y");
    // The braced list runs all the reads, left to right, before the loop body starts. With several
    // bad values the one listed first is reported: a bad "url" hides a bad "width".
    for (auto status : {read_optional(value, "label", path, window.label),
                        read_optional(value, "url", path, window.url),
                        read_optional(value, "title", path, window.title),
                        read_optional(value, "width", path, window.width),
                        read_optional(value, "height", path, window.height),
                        read_optional(value, "resizable", path, window.resizable),
                        read_optional(value, "visible", path, window.visible),
                        read_optional(value, "focus", path, window.focus),
                        read_optional(value, "skipTaskbar", path, window.skip_taskbar),
                        read_optional(value, "x", path, x), read_optional(value, "y", path, y)}) {
        if (!status) {
            return err(status.error());
        }
    }
    if (window.label.empty()) {
        return err(at(path + "/label", "is missing"));
    }
    if (window.width <= 0 || window.height <= 0) {
        return err(at(path, "needs a positive width and height"));
    }
    if (has_x != has_y) {
        return err(at(path, "needs both x and y, or neither"));
    }
    if (has_x) {
        window.x = x;
        window.y = y;
    }
    return window;
}

}  // namespace

Result<AppConfig> AppConfig::parse(std::string_view text) {
    // The false turns exceptions off; malformed text then yields a discarded value, which the next
    // line tests.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return err(Error{"configuration: not a JSON object"});
    }
    AppConfig config;
    config.text = std::string(text);
    for (auto status : {read_optional(doc, "productName", "", config.product_name),
                        read_optional(doc, "version", "", config.version),
                        read_optional(doc, "identifier", "", config.identifier)}) {
        if (!status) {
            return err(status.error());
        }
    }
    // A GApplication id: dot-separated elements of letters, digits, '_' and '-'.
    static const std::regex kIdentifier(R"([A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+)");
    // At least two elements are needed and none may start with a digit: "app.example.tool" passes,
    // while "tool" and "app.2go" fail.
    if (!std::regex_match(config.identifier, kIdentifier) || config.identifier.size() > 255) {
        return err(at("/identifier", "must be a reverse domain name such as app.example.tool"));
    }
    if (doc.contains("app")) {
        const json& app = doc["app"];
        if (!app.is_object()) {
            return err(at("/app", "must be an object"));
        }
        if (app.contains("windows")) {
            if (!app["windows"].is_array()) {
                return err(at("/app/windows", "must be a list"));
            }
            for (std::size_t i = 0; i < app["windows"].size(); ++i) {
                // Positions count from 0, so an error in the third window names "/app/windows/2".
                auto window = parse_window(app["windows"][i], "/app/windows/" + std::to_string(i));
                if (!window) {
                    return err(window.error());
                }
                // Comparing with the windows accepted so far is enough to keep labels unique,
                // since each new one is checked before it is added. The comparison is
                // case-sensitive.
                for (const auto& other : config.windows) {
                    if (other.label == window->label) {
                        return err(
                            at("/app/windows", "names the label \"" + window->label + "\" twice"));
                    }
                }
                config.windows.push_back(*window);
            }
        }
        if (app.contains("security")) {
            const json& security = app["security"];
            if (!security.is_object()) {
                return err(at("/app/security", "must be an object"));
            }
            auto status = read_optional(security, "csp", "/app/security", config.csp);
            if (!status) {
                return err(status.error());
            }
        }
    }
    if (doc.contains("plugins")) {
        if (!doc["plugins"].is_object()) {
            return err(at("/plugins", "must be an object"));
        }
        // Only the outer shape is checked here. Code that reads a plugin's section must test the
        // types inside it, as deep_link_schemes does.
        config.plugins = doc["plugins"];
    }
    return config;
}

// The pointer leads into this object's own plugins, so it must not outlive the configuration. Null
// means that no section has that name.
const nlohmann::json* AppConfig::plugin(std::string_view name) const {
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : &*it;
}

// Looks under "deep-link", "desktop", "schemes". A level that is missing or has the wrong type
// gives an empty list instead of an error, and items that are not texts are skipped.
std::vector<std::string> AppConfig::deep_link_schemes() const {
    std::vector<std::string> out;
    const json* deep_link = plugin("deep-link");
    if (!deep_link || !deep_link->is_object()) {
        return out;
    }
    auto desktop = deep_link->find("desktop");
    if (desktop == deep_link->end() || !desktop->is_object()) {
        return out;
    }
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end() || !schemes->is_array()) {
        return out;
    }
    for (const auto& scheme : *schemes) {
        if (scheme.is_string()) {
            std::string name = scheme.get<std::string>();
            // URL schemes do not depend on case, so one spelling makes later comparisons simple.
            // Duplicates are kept: "Demo" and "demo" give "demo" twice.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace vellumtrack::desktop

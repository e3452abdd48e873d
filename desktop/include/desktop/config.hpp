// The application configuration document (config/*.conf.json), read once at start-up:
//
//   {
//     "productName": "Vellumtrack",
//     "version": "1.1.0",
//     "identifier": "app.vellumtrack.desktop",        // GApplication id, folder names
//     "app": {
//       "windows": [ { "label": "main", "url": "index.html", "title": "Vellumtrack",
//                      "width": 1100, "height": 820, "resizable": true } ],
//       "security": { "csp": "default-src 'self'; …" }
//     },
//     "plugins": { "deep-link": { "desktop": { "schemes": ["vellumtrack"] } },
//                  "updater": { "endpoints": ["https://…/latest.json"], "pubkey": "…" } }
//   }
//
// Window keys besides those above: "visible" (true), "focus" (true), "x", "y" (absent: the
// system places the window), "skipTaskbar" (false). A window "url" that is not an absolute URL
// names an embedded asset. Unknown keys are ignored, so packaging keys may stay in the file.
//
// Thread affinity: any thread; the parsed value is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/error.hpp"

namespace vellumtrack::desktop {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool skip_taskbar = false;
    std::optional<int> x;
    std::optional<int> y;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;
    nlohmann::json plugins = nlohmann::json::object();
    std::string text;  // the document exactly as read

    static Result<AppConfig> parse(std::string_view text);

    // The plugin's settings, or nullptr when the document has none.
    const nlohmann::json* plugin(std::string_view name) const;
    // plugins / deep-link / desktop / schemes, lower case.
    std::vector<std::string> deep_link_schemes() const;
};

}  // namespace vellumtrack::desktop

// What the framework needs to start the program: the configuration document, the grant table
// and the HiNotes site's origin, all from the documents embedded at build time.
#pragma once

#include <string>

#include "desktop/acl.hpp"
#include "desktop/assets.hpp"
#include "desktop/config.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr char kConfigDocument[] = "vellumtrack.conf.json";
inline constexpr char kMainWindowCapability[] = "capabilities/main-window.json";
inline constexpr char kHinotesCapability[] = "capabilities/hinotes-bridge.json";
// In the program's icon folder as the build renders it (packaging/).
inline constexpr char kWindowIconPath[] = "32x32/app.vellumtrack.desktop.png";

struct AppContext {
    desktop::AppConfig config;
    desktop::GrantTable grants;
    std::string hinotes_origin;  // normalized, see hinotes_origin.hpp
    // The default icon of every window: the program's icon as a 32 by 32 PNG.
    std::string window_icon_png;
};

// The config/ folder as embedded in the program.
const desktop::AssetTable& embedded_config_files();

// Reads the documents out of `files` (the config/ folder). The HiNotes origin is the
// configuration's hinotes.origin unless `origin_override` is set; the HiNotes window's grant
// covers exactly that origin's pages, so the two never disagree. The opener's scope is every
// page of the site of donation.url. Errors name what is wrong.
core::Result<AppContext, std::string> build_app_context(const desktop::AssetTable& files,
                                                        const char* origin_override);

}  // namespace vellumtrack::app

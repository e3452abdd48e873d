// WebKitGTK 4.1 quirks, in one place.
#pragma once

#include <glib.h>

#include <filesystem>
#include <string>

namespace vellumtrack::desktop::gtk {

// The 4.x API takes the download destination as a file URI (the 6.0 API takes a path).
inline std::string download_destination(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

inline std::filesystem::path download_path(const char* destination) {
    if (!destination) {
        return {};
    }
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::filesystem::path out = path ? path : destination;
    g_free(path);
    return out;
}

}  // namespace vellumtrack::desktop::gtk

/*
 * Works out where a download goes: the user's download folder, a usable file name made from a
 * suggested one, and a path that does not collide with an existing one. What counts as taken is
 * left to a callback, so free_download_path does not touch the disk itself.
 */
#include "desktop/downloads.hpp"

#include <cstdlib>

#include <glib.h>

namespace vellumtrack::desktop {

std::filesystem::path downloads_dir() {
    // GLib returns null when no such folder is configured, hence the fallback below.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        return dir;
    }
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string sanitize_download_name(std::string_view suggested) {
    // Both kinds of slash end a folder part, so "../a\b.txt" becomes "b.txt".
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested = suggested.substr(slash + 1);
    }
    std::string name;
    for (char c : suggested) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        name.push_back(c);
    }
    // Leading dots go so that the file is not hidden; ".." shrinks to nothing and ends up as
    // "download".
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) {
        name.erase(0, 1);
    }
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    if (name.size() > 200) {
        // Keep the extension; names longer than the file system allows would fail the download.
        auto dot = name.rfind('.');
        std::string ext =
            dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        // Counted in bytes: a 250-byte name ending in ".pdf" keeps 196 bytes plus the extension.
        name = name.substr(0, 200 - ext.size());
        // Do not cut a UTF-8 sequence in half.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) {
            name.pop_back();
        }
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) {
            name.pop_back();
        }
        name += ext;
    }
    if (name.empty()) {
        name = "download";
    }
    return name;
}

std::filesystem::path free_download_path(
    const std::filesystem::path& dir, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
    std::filesystem::path candidate = dir / name;
    if (!taken(candidate)) {
        return candidate;
    }
    // The number goes before the extension; ".tar.gz" counts as one extension.
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension.
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
        auto inner = stem.rfind('.');
        if (inner != std::string::npos && inner > 0 && stem.substr(inner) == ".tar") {
            ext = stem.substr(inner) + ext;
            stem = stem.substr(0, inner);
        }
    }
    // With "a.tar.gz" taken, this tries "a (1).tar.gz", then "a (2).tar.gz".
    for (unsigned n = 1;; ++n) {
        candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

}  // namespace vellumtrack::desktop

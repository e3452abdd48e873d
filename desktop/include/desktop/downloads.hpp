// Where downloads are saved: the user's Downloads folder, under a free name. A file that
// exists is never overwritten; "report.txt" becomes "report (1).txt", "report (2).txt", …
//
// Thread affinity: any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vellumtrack::desktop {

// g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), else $HOME/Downloads.
std::filesystem::path downloads_dir();

// A safe file name from the name a page suggested: the last path component only, control
// characters and separators dropped, no leading dots; "download" when nothing is left.
std::string sanitize_download_name(std::string_view suggested);

// The first name in dir, starting with `name`, for which taken() is false.
std::filesystem::path free_download_path(
    const std::filesystem::path& dir, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace vellumtrack::desktop

// Whole-file reads and writes on POSIX calls, with the operating system's error as the result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "result.hpp"

namespace vellumtrack::core {

// The operating system's error, unchanged; callers show `message()` behind their own text.
using IoError = std::error_code;

// Longest name of one folder entry, in bytes, on the file systems we write to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A path holding a NUL byte would be cut short by the system calls and name another file.
bool has_nul(const std::filesystem::path& path);

// The whole file as bytes.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// What a failed write does with the file it opened.
enum class OnWriteFailure { Keep, Remove };

// Creates or truncates the file, writes all of `content` and flushes it to the disk.
Status<IoError> write_file(const std::filesystem::path& path, std::string_view content,
                           OnWriteFailure on_failure = OnWriteFailure::Keep);

// Flushes a folder's entries (a rename into it) to the disk; file systems that cannot are let be.
void sync_folder(const std::filesystem::path& folder);

// Writes `content` to `temp_path`, then renames it over `target`. Readers see the old file or
// the complete new one; a failed attempt leaves the temporary file behind.
Status<IoError> replace_file_via(const std::filesystem::path& target,
                                 const std::filesystem::path& temp_path, std::string_view content);

// Moves `from` to `to` unless an entry named `to` exists; then fails with `file_exists`.
Status<IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its missing ancestors; an empty path is the current folder and needs
// nothing. A path with a NUL byte is refused.
Status<IoError> create_folders(const std::filesystem::path& folder);

}  // namespace vellumtrack::core

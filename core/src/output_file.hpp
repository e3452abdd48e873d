// Writing output files so that a reader never sees a half-written file and a new output never
// replaces an existing file. Paths are answered as written.
#pragma once

#include <filesystem>
#include <string_view>

#include "file_io.hpp"
#include "result.hpp"

namespace vellumtrack::core {

// Extension of the sibling that a write goes through before it is renamed into place.
inline constexpr std::string_view kTempExtension = "vellumtracktmp";

// The target with its extension replaced by kTempExtension, in the same folder.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes "<stem>.<extension>" into `folder` (created as needed), or "<stem> (n).<extension>"
// with the smallest free n >= 2; never replaces a file, even one that appears meanwhile.
Result<std::filesystem::path, IoError> write_new_file(const std::filesystem::path& folder,
                                                      std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view content);

// Replaces the file at `path`, recreating its folder when it was removed.
Result<std::filesystem::path, IoError> write_existing_file(const std::filesystem::path& path,
                                                           std::string_view content);

// Writes through temp_sibling(path) and renames over `path`; creates no folder.
Result<std::filesystem::path, IoError> write_atomic(const std::filesystem::path& path,
                                                    std::string_view content);

}  // namespace vellumtrack::core

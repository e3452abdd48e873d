// Writing output files so that a reader never sees a half-written file and a new output never
// replaces an existing file. Paths are answered as written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "result.hpp"

namespace vellumtrack::core {

// Extension of the sibling that a write goes through before it is renamed into place.
inline constexpr std::string_view kTempExtension = "vellumtracktmp";

// Whether a failed write says the folder cannot take files at all (it is gone, read-only, full,
// refused or unreachable) rather than something about this one file; every later file would fail
// the same way.
bool is_folder_failure(const IoError& error);

// The target with its extension replaced by kTempExtension, in the same folder.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// The names a new file may take in a folder, in turn: "<stem>.<extension>", then
// "<stem> (n).<extension>" for n = 2, 3, ... Each answer is the first free name after the last
// one, so a name that turned out taken is not offered again.
class NewFileNames {
  public:
    NewFileNames(std::filesystem::path folder, std::string stem, std::string extension);

    // The first name, whether free or not; the folder is not looked at.
    Result<std::filesystem::path, IoError> first() const;
    // Creates the folder first, when it is missing.
    Result<std::filesystem::path, IoError> next_free();

  private:
    std::filesystem::path folder_;
    std::string stem_;
    std::string extension_;
    unsigned long number_ = 1;
    bool folder_made_ = false;
};

// Writes `content` to temp_sibling(target); a failed write takes the temporary file away.
Status<IoError> write_temp_sibling(const std::filesystem::path& target, std::string_view content);

enum class Placement { Replace, NeverReplace };

// Renames temp_sibling(target) to `target`. NeverReplace fails with `file_exists` wherever any
// entry has that name. A failed move takes the temporary file away.
Status<IoError> move_into_place(const std::filesystem::path& target, Placement placement);

// Writes "<stem>.<extension>" into `folder` (created as needed), or "<stem> (n).<extension>"
// with the smallest free n >= 2; never replaces a file, even one that appears meanwhile.
Result<std::filesystem::path, IoError> write_new_file(const std::filesystem::path& folder,
                                                      std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view content);

// Replaces the file at `path`, recreating its folder when it was removed.
Result<std::filesystem::path, IoError> write_existing_file(const std::filesystem::path& path,
                                                           std::string_view content);

// Writes through temp_sibling(path) and renames over `path`; creates no folder. A failed write
// leaves no temporary file behind.
Result<std::filesystem::path, IoError> write_atomic(const std::filesystem::path& path,
                                                    std::string_view content);

}  // namespace vellumtrack::core

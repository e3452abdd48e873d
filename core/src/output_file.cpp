/*
 * Places output text on disk in two steps: the content goes to a temporary sibling in the target's
 * folder, then a rename gives it the target name, so a failure before the rename leaves an
 * existing target as it was. New files take their names from NewFileNames and move without
 * replacing; existing ones go through write_atomic, which renames over them. The sibling's name is
 * derived from the target, so the write and the move must be given the same path, write first.
 */
#include "output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links and takes any stat failure as absence, so a dangling link looks free
// here; the NeverReplace move is what then refuses the name.
bool entry_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The candidate's file name, its stem cut at a character boundary where the name or its
// temporary sibling would not fit one folder entry.
Result<std::string, IoError> candidate_name(std::string_view stem, std::string_view extension,
                                            unsigned long number) {
    const std::string suffix = number < 2 ? "" : " (" + std::to_string(number) + ")";
    // The longer of the two extensions is reserved, so one stem length fits both names: for "txt"
    // and number 2, 4 bytes of suffix, 1 for the dot and 14 for the temporary extension make a
    // tail of 19.
    const std::size_t tail = suffix.size() + 1 + std::max(extension.size(), kTempExtension.size());
    if (tail >= kMaxFileNameBytes) {
        return err(std::make_error_code(std::errc::filename_too_long));
    }
    std::string name(utf8_prefix_within(stem, kMaxFileNameBytes - tail));
    name += suffix;
    name += '.';
    name += extension;
    return name;
}

}  // namespace

bool is_folder_failure(const IoError& error) {
    static constexpr std::errc kFolderFailures[] = {
        std::errc::no_space_on_device,
        std::errc::permission_denied,
        std::errc::operation_not_permitted,
        std::errc::read_only_file_system,
        std::errc::io_error,
        std::errc::no_such_file_or_directory,
        std::errc::not_a_directory,
        std::errc::no_such_device,
        std::errc::no_such_device_or_address,
        std::errc::not_connected,
        std::errc::timed_out,
        std::errc::host_unreachable,
        std::errc::network_down,
        std::errc::network_unreachable,
    };
    // Comparing conditions rather than raw codes lets a system-category errno match its portable
    // std::errc value. A code outside the list, such as filename_too_long, stays the single file's
    // failure.
    const std::error_condition condition = error.default_error_condition();
    for (const std::errc failure : kFolderFailures) {
        if (condition == failure) {
            return true;
        }
    }
    // Not in std::errc: a quota that is used up, a stale network handle, a removed medium.
    return condition.category() == std::generic_category() &&
           (condition.value() == EDQUOT || condition.value() == ESTALE ||
            condition.value() == ENOMEDIUM);
}

// Just the last extension changes, so "a.txt" and "a.md" share "a.vellumtracktmp": finish one
// target's write and move before starting the other's.
fs::path temp_sibling(const fs::path& target) {
    return fs::path(target).replace_extension(kTempExtension);
}

NewFileNames::NewFileNames(fs::path folder, std::string stem, std::string extension)
    : folder_(std::move(folder)), stem_(std::move(stem)), extension_(std::move(extension)) {}

Result<fs::path, IoError> NewFileNames::first() const {
    auto name = candidate_name(stem_, extension_, 1);
    if (!name) {
        return err(name.error());
    }
    return folder_ / *name;
}

Result<fs::path, IoError> NewFileNames::next_free() {
    if (!folder_made_) {
        if (auto created = create_folders(folder_); !created) {
            return err(created.error());
        }
        folder_made_ = true;
    }
    for (;; ++number_) {
        auto name = candidate_name(stem_, extension_, number_);
        if (!name) {
            return err(name.error());
        }
        fs::path candidate = folder_ / *name;
        if (!entry_readable(candidate)) {
            // Stepped before returning because the return skips the loop's own increment. With
            // "a.txt" and "a (2).txt" present the answer is "a (3).txt", and number_ stands at 4
            // for the next call.
            ++number_;
            return candidate;
        }
    }
}

Status<IoError> write_temp_sibling(const fs::path& target, std::string_view content) {
    // The rename takes C strings, which end at the first NUL, so such a path would name a
    // different file there.
    if (has_nul(target)) {
        return err(std::make_error_code(std::errc::invalid_argument));
    }
    return write_file(temp_sibling(target), content, OnWriteFailure::Remove);
}

Status<IoError> move_into_place(const fs::path& target, Placement placement) {
    const fs::path temp = temp_sibling(target);
    Status<IoError> moved;
    if (placement == Placement::NeverReplace) {
        moved = move_no_replace(temp, target);
    } else if (std::rename(temp.c_str(), target.c_str()) != 0) {
        moved = err(IoError(errno, std::generic_category()));
    }
    if (!moved) {
        ::unlink(temp.c_str());
        return moved;
    }
    sync_folder(target.parent_path());
    return {};
}

Result<fs::path, IoError> write_new_file(const fs::path& folder, std::string_view stem,
                                         std::string_view extension, std::string_view content) {
    NewFileNames names(folder, std::string(stem), std::string(extension));
    for (;;) {
        auto target = names.next_free();
        if (!target) {
            return target;
        }
        if (auto written = write_temp_sibling(*target, content); !written) {
            return err(written.error());
        }
        // A file that appeared under the chosen name since the check is kept; the next free
        // number is taken instead.
        auto moved = move_into_place(*target, Placement::NeverReplace);
        if (moved) {
            return target;
        }
        // A taken name costs another round: the failed move removed the temporary file, so the
        // content is written again beside the next candidate. Other errors end the loop.
        if (moved.error() != std::errc::file_exists) {
            return err(moved.error());
        }
    }
}

Result<fs::path, IoError> write_existing_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        if (auto created = create_folders(path.parent_path()); !created) {
            return err(created.error());
        }
    }
    return write_atomic(path, content);
}

Result<fs::path, IoError> write_atomic(const fs::path& path, std::string_view content) {
    if (auto written = write_temp_sibling(path, content); !written) {
        return err(written.error());
    }
    if (auto moved = move_into_place(path, Placement::Replace); !moved) {
        return err(moved.error());
    }
    return path;
}

}  // namespace vellumtrack::core

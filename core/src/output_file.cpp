#include "output_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

bool entry_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The candidate's file name, its stem cut at a character boundary where the name or its
// temporary sibling would not fit one folder entry.
Result<std::string, IoError> candidate_name(std::string_view stem, std::string_view extension,
                                            unsigned long number) {
    const std::string suffix = number < 2 ? "" : " (" + std::to_string(number) + ")";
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

fs::path temp_sibling(const fs::path& target) {
    return fs::path(target).replace_extension(kTempExtension);
}

Result<fs::path, IoError> write_new_file(const fs::path& folder, std::string_view stem,
                                         std::string_view extension, std::string_view content) {
    if (auto created = create_folders(folder); !created) {
        return err(created.error());
    }
    unsigned long number = 1;
    auto next_free = [&]() -> Result<fs::path, IoError> {
        for (;; ++number) {
            auto name = candidate_name(stem, extension, number);
            if (!name) {
                return err(name.error());
            }
            fs::path candidate = folder / *name;
            if (!entry_readable(candidate)) {
                return candidate;
            }
        }
    };

    auto target = next_free();
    if (!target) {
        return target;
    }
    const fs::path temp = temp_sibling(*target);
    if (auto written = write_file(temp, content); !written) {
        return err(written.error());
    }
    // A file that appeared under the chosen name since the check is kept; the next free
    // number is taken instead.
    for (;;) {
        auto moved = move_no_replace(temp, *target);
        if (moved) {
            return target;
        }
        if (moved.error() != std::errc::file_exists) {
            return err(moved.error());
        }
        ++number;
        target = next_free();
        if (!target) {
            return target;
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
    if (auto replaced = replace_file_via(path, temp_sibling(path), content); !replaced) {
        return err(replaced.error());
    }
    return path;
}

}  // namespace vellumtrack::core

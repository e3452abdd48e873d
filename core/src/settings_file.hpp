// The settings file "settings.json": read with defaults for what is missing, written validated
// and atomically through "settings.json.tmp" in the pretty layout with a two-space indent.
#pragma once

#include <filesystem>
#include <string>

#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::core {

// A missing file gives default_app_settings(); the record is answered unvalidated.
Result<AppSettings, SettingsError> read_settings_file(const std::filesystem::path& path);

// Validates, then replaces the file atomically; the caller has created the folder.
Status<SettingsError> write_settings_file(const std::filesystem::path& path,
                                          const AppSettings& settings);

// The file's text for a record: members in order, Japanese unescaped, no final line feed.
Result<std::string, SettingsError> encode_settings_file(const AppSettings& settings);

}  // namespace vellumtrack::core

// The settings file commands and the one way in which the application reads and writes
// "settings.json". Every failure is answered as one Japanese text.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "answers.hpp"
#include "api_key_store.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

inline constexpr std::string_view kConfigFolderUnknownText = "設定フォルダを取得できません";
inline constexpr std::string_view kConfigFolderNotCreatedText = "設定フォルダを作成できません";
inline constexpr std::string_view kSetupIncompleteText = "必須項目が未入力です";

// Held around every write of the settings file and around every read-change-write, so that two
// writers never share the temporary file and a change is never lost to a concurrent one.
// Recursive so that a caller holding it (the schedule command, around its own read-change-write
// and task registration) can still call persist_settings and modify_settings.
std::recursive_mutex& settings_file_mutex();

// The path of "settings.json" in `config_folder`, creating the folder and its parents every time.
// An empty `config_folder` means the folder could not be determined.
core::Result<std::filesystem::path, std::string> settings_file_path(
    const std::filesystem::path& config_folder);

// A missing file gives the defaults; the record is not validated.
core::Result<core::AppSettings, std::string> load_settings_for_app(
    const std::filesystem::path& config_folder);

// Validates and replaces the file atomically, under settings_file_mutex().
core::Status<std::string> persist_settings(const std::filesystem::path& config_folder,
                                           const core::AppSettings& settings);

// Reads the stored record, applies `change` and writes the whole record back, all under
// settings_file_mutex(). A failed read writes nothing.
core::Status<std::string> modify_settings(const std::filesystem::path& config_folder,
                                          const std::function<void(core::AppSettings&)>& change);

// The stored record and whether a key is stored. A key store that cannot be reached answers
// `has_api_key` false; any other failure of the store fails the command. The key itself is never
// kept or answered.
core::Result<answers::SettingsView, std::string> load_settings(
    const std::filesystem::path& config_folder, platform::ApiKeyStore& key_store);

core::Status<std::string> save_settings(const std::filesystem::path& config_folder,
                                        const core::AppSettings& settings);

// Writes the record with `setup_completed` true once the required fields are filled in.
core::Status<std::string> complete_setup(const std::filesystem::path& config_folder,
                                         core::AppSettings settings);

// Change one stored field; unsaved edits of the front end are not written.
core::Status<std::string> set_hide_hinotes_window(const std::filesystem::path& config_folder,
                                                  bool value);
core::Status<std::string> set_codex_mode_acknowledged(const std::filesystem::path& config_folder,
                                                      bool value);

}  // namespace vellumtrack::app

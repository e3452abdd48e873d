// A settings file that cannot be read, told to the user in Japanese, and the way to start again
// from the setup wizard without losing it: the file moved aside under a name that says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kBrokenSettingsInfix = ".broken-";
inline constexpr std::string_view kSetAsideFailedPrefix = "設定ファイルの名前を変えられません: ";

// What is wrong, in Japanese; the place in the file where the reader names one (both from 1,
// the column in bytes as the reader counts it).
struct SettingsFault {
    std::string text;
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
};

SettingsFault describe_settings_fault(const core::SettingsError& error);

struct SettingsFileProblem {
    std::filesystem::path file;
    SettingsFault fault;
    std::string detail;  // the reader's own text
};

// The fault of "settings.json" in `config_folder`; none when it reads or does not exist. The
// folder's own failures are answered as their texts.
core::Result<std::optional<SettingsFileProblem>, std::string> inspect_settings_file(
    const std::filesystem::path& config_folder);

// {"path", "folder", "problem", "line", "column", "detail"}, or null for no problem.
std::string settings_file_problem_json(const std::optional<SettingsFileProblem>& problem);

// While the settings file still cannot be read, renames it to "settings.json.broken-" followed by
// the local time `now` as YYYYMMDD-HHMMSS (and "-2", "-3", … when that name is taken) and answers
// the new path; nothing is ever written over. A file that reads (fixed meanwhile) or is gone is
// left as it is: none.
core::Result<std::optional<std::filesystem::path>, std::string> set_aside_settings_file(
    const std::filesystem::path& config_folder, std::chrono::system_clock::time_point now);

}  // namespace vellumtrack::app

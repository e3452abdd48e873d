// A settings file that cannot be read, told to the user in Japanese, and the way to start again
// from the setup wizard without losing it: the file moved aside under a name that says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "answers.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kBrokenSettingsInfix = ".broken-";
inline constexpr std::string_view kSetAsideFailedPrefix = "設定ファイルの名前を変えられません: ";

// What is wrong, in Japanese; where the reader names a place, the start of the token it stopped
// on (both from 1, the column in characters as an editor counts them), which the text gives as
// "この位置かその直前": a missing comma shows only at the next token.
struct SettingsFault {
    std::string text;
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
};

// `text`: the file's content, in which the place is looked for; none gives no place. The reader's
// own English never reaches the answer.
SettingsFault describe_settings_fault(const core::SettingsError& error,
                                      std::optional<std::string_view> text);

// The display text of a failed read of the settings file at `path`: a malformed file as
// describe_settings_fault says it, after "設定ファイルの形式が不正です: ". The reader's own text
// goes to a log line.
std::string settings_read_failure_message(const core::SettingsError& error,
                                          const std::filesystem::path& path);

struct SettingsFileProblem {
    std::filesystem::path file;
    SettingsFault fault;
};

// The fault of "settings.json" in `config_folder`; none when it reads or does not exist. The
// reader's own text goes to a log line. The folder's own failures are answered as their texts.
core::Result<std::optional<SettingsFileProblem>, std::string> inspect_settings_file(
    const std::filesystem::path& config_folder);

// What the recovery screen is told: the file, its folder and the fault; none for no problem.
std::optional<answers::SettingsFileProblem> settings_file_problem_answer(
    const std::optional<SettingsFileProblem>& problem);

// While the settings file still cannot be read, renames it to "settings.json.broken-" followed by
// the local time `now` as YYYYMMDD-HHMMSS (and "-2", "-3", … when that name is taken) and answers
// the new path; nothing is ever written over. A file that reads (fixed meanwhile) or is gone is
// left as it is: none.
core::Result<std::optional<std::filesystem::path>, std::string> set_aside_settings_file(
    const std::filesystem::path& config_folder, std::chrono::system_clock::time_point now);

}  // namespace vellumtrack::app

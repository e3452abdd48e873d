// The user's settings record with its defaults, its validation and the settings error type.
// Plain values: whoever loads a record owns its copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace vellumtrack::core {

// Labels as HiNotes shows them, passed unchanged to its summary generation.
struct HiNotesSummaryConditions {
    std::string template_name;  // JSON key "template"
    std::string language;
    std::string model;

    bool operator==(const HiNotesSummaryConditions&) const = default;
};

struct ScheduleSettings {
    bool enabled = false;
    std::optional<std::string> time;  // local "HH:MM"

    bool operator==(const ScheduleSettings&) const = default;
};

// `system_instructions` and `prompt_body` may hold the re-summary placeholders.
struct ResummaryTemplate {
    std::string id;
    std::string name;
    std::string system_instructions;
    std::string prompt_body;

    bool operator==(const ResummaryTemplate&) const = default;
};

enum class ResummaryEngine { OpenaiApi, CodexCli };

HiNotesSummaryConditions default_hinotes_summary_conditions();
ResummaryTemplate default_resummary_template();

// Member order is the order of the settings file.
struct AppSettings {
    std::uint32_t wait_minutes = 3;
    std::string output_root;
    HiNotesSummaryConditions hinotes_summary = default_hinotes_summary_conditions();
    std::string openai_model = "gpt-5.4-mini";
    bool auto_transfer_confirmed = false;
    ScheduleSettings schedule;
    bool setup_completed = false;
    std::uint32_t max_notes_per_run = 3;
    bool max_notes_per_run_unlimited = false;
    std::vector<ResummaryTemplate> resummary_templates = {default_resummary_template()};
    std::string selected_resummary_template_id = "default";
    bool hide_hinotes_window = false;
    std::string resummary_output_root;  // blank: re-summaries go to output_root
    std::string export_file_name_template = "{{会議日}}_{{会議タイトル}}";
    std::string resummary_file_name_template = "{{会議日}}_{{会議タイトル}}_再要約";
    ResummaryEngine resummary_engine = ResummaryEngine::OpenaiApi;
    std::string codex_model;
    std::string codex_executable_path;
    bool codex_mode_acknowledged = false;

    bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

struct SettingsError {
    enum class Kind { Io, Json, Invalid };
    Kind kind = Kind::Invalid;
    // Io: what the user reads for the system's error (io_failure_message); Json: the JSON
    // reader's text; Invalid: the validation message.
    std::string detail;

    bool operator==(const SettingsError&) const = default;
};

// "入出力エラー: {}", "設定ファイルの形式が不正です: {}" or "設定値が不正です: {}".
std::string settings_error_message(const SettingsError& error);

// The first failing check as an Invalid error; every settings write passes it first.
Status<SettingsError> validate_settings(const AppSettings& settings);

// The first template whose id is selected_resummary_template_id; null when there is none.
const ResummaryTemplate* selected_resummary_template(const AppSettings& settings);

// Valid, with an output folder and all three HiNotes summary conditions filled in.
bool check_setup_complete(const AppSettings& settings);

// The stored time when the schedule is enabled, unchecked.
std::optional<std::string> scheduled_time_if_enabled(const ScheduleSettings& schedule);

// "HH:MM" with hour < 24 and minute < 60; each part two digits or "+" and one digit.
bool is_valid_schedule_time(std::string_view time);

}  // namespace vellumtrack::core

// The JSON form of the settings record: forgiving on input (missing members take defaults,
// unknown members are ignored), strict about types, written complete in a fixed member order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::core {

// Reads a record from a parsed value, as the commands receive it. The error is the reader's
// message, naming the fault and the member (as a JSON pointer).
Result<AppSettings, std::string> app_settings_from_json(const nlohmann::ordered_json& value);

// Reads a schedule object alone, as the schedule command receives it; missing members take
// their defaults.
Result<ScheduleSettings, std::string> schedule_settings_from_json(
    const nlohmann::ordered_json& value);

// How the reader's messages name a value: "null", "boolean `true`", "integer `5`", "string", ...
std::string describe_json_value(const nlohmann::ordered_json& value);

// Parses JSON text and reads the record; a recognised key given twice is refused. Parse errors
// name their line and column.
Result<AppSettings, std::string> parse_app_settings_json(std::string_view text);

// Values with members in the order of the settings file; `time` is null when absent.
nlohmann::ordered_json app_settings_to_json(const AppSettings& settings);
nlohmann::ordered_json hinotes_summary_to_json(const HiNotesSummaryConditions& summary);
nlohmann::ordered_json schedule_settings_to_json(const ScheduleSettings& schedule);
nlohmann::ordered_json resummary_template_to_json(const ResummaryTemplate& resummary_template);

// "openai_api" or "codex_cli".
std::string_view resummary_engine_text(ResummaryEngine engine);

// Compact JSON (no white space), for command answers. Never throws: bytes that are not UTF-8
// are written as U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

// Appends the nineteen members of the record, without braces, to an object the caller has
// opened and will close.
void write_app_settings_json(const AppSettings& settings, std::string& out);
// Each appends one complete value.
void write_hinotes_summary_json(const HiNotesSummaryConditions& summary, std::string& out);
void write_schedule_settings_json(const ScheduleSettings& schedule, std::string& out);
void write_resummary_template_json(const ResummaryTemplate& resummary_template, std::string& out);
void write_resummary_engine(ResummaryEngine engine, std::string& out);

}  // namespace vellumtrack::core

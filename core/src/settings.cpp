/*
 * Builds the default settings and judges whether a record can be used. validate_settings runs its
 * checks in a fixed order and stops at the first that fails, so a record with several faults
 * reports them one at a time. The schedule time parser, the template lookup and the file name
 * check feed it, and check_setup_complete asks for more on top of it. The functions work on the
 * record they are given and keep no state between calls.
 */
#include "settings.hpp"

#include <algorithm>
#include <string_view>

#include "note_filename.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace {

Status<SettingsError> invalid(std::string message) {
    return err(SettingsError{SettingsError::Kind::Invalid, std::move(message)});
}

// "00" to "99", or "+0" to "+9".
std::optional<unsigned> time_part(std::string_view part) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (part[0] == '+' && digit(part[1])) {
        return static_cast<unsigned>(part[1] - '0');
    }
    if (digit(part[0]) && digit(part[1])) {
        return static_cast<unsigned>((part[0] - '0') * 10 + (part[1] - '0'));
    }
    return std::nullopt;
}

std::optional<std::string> file_name_template_problem(std::string_view label,
                                                      std::string_view file_name_template) {
    // Blank is tested first because it has a message of its own; the placeholder search then runs
    // on text that has content.
    if (is_blank(file_name_template)) {
        return std::string(label) + "のファイル名テンプレートを入力してください";
    }
    const auto unknown = find_unknown_placeholders(file_name_template);
    if (unknown.empty()) {
        return std::nullopt;
    }
    std::string message =
        std::string(label) + "のファイル名テンプレートに使用できない変数があります: ";
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        message += (i == 0 ? "" : ", ") + unknown[i];
    }
    return message;
}

bool contains_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

HiNotesSummaryConditions default_hinotes_summary_conditions() {
    return {"通常会議", "日本語", "Gemini 3.1 Pro"};
}

// The id must stay equal to the default of selected_resummary_template_id, or validate_settings
// would refuse the default record for want of a selected template.
ResummaryTemplate default_resummary_template() {
    return {
        "default",
        "標準テンプレート",
        "あなたは優秀な議事録編集者です。文字起こしをもとに、簡潔で分かりやすい日本語の要約を作成し"
        "てください。",
        "ノートタイトル: {{ノートタイトル}}\n\n"
        "以下はHiNotesの文字起こし・要約です。これをもとに再要約してください。\n\n"
        "{{文字起こし}}",
    };
}

AppSettings default_app_settings() {
    return AppSettings{};
}

std::string settings_error_message(const SettingsError& error) {
    switch (error.kind) {
        case SettingsError::Kind::Io:
            return "入出力エラー: " + error.detail;
        case SettingsError::Kind::Json:
            return "設定ファイルの形式が不正です: " + error.detail;
        // Leaves the switch so that the Invalid text below is also the answer for a value outside
        // the enum.
        case SettingsError::Kind::Invalid:
            break;
    }
    return "設定値が不正です: " + error.detail;
}

bool is_valid_schedule_time(std::string_view time) {
    // The length test comes first: it keeps time[2] and both two-character parts in range. "09:+5"
    // passes as 9 and 5, while "24:00" parses but fails the hour limit.
    if (time.size() != 5 || time[2] != ':') {
        return false;
    }
    const auto hour = time_part(time.substr(0, 2));
    const auto minute = time_part(time.substr(3, 2));
    return hour && minute && *hour < 24 && *minute < 60;
}

// The pointer refers into `settings`, so it holds only while that record lives and its template
// list is unchanged.
const ResummaryTemplate* selected_resummary_template(const AppSettings& settings) {
    for (const auto& item : settings.resummary_templates) {
        if (item.id == settings.selected_resummary_template_id) {
            return &item;
        }
    }
    return nullptr;
}

Status<SettingsError> validate_settings(const AppSettings& settings) {
    if (settings.wait_minutes == 0) {
        return invalid("待機時間は1分以上を指定してください");
    }
    // With the unlimited flag set the count is not looked at, so a stored 0 passes.
    if (!settings.max_notes_per_run_unlimited && settings.max_notes_per_run == 0) {
        return invalid("1回の処理件数上限は1件以上を指定してください");
    }
    // A disabled schedule may keep a missing or malformed time; it is refused once the schedule is
    // enabled.
    if (settings.schedule.enabled &&
        !(settings.schedule.time && is_valid_schedule_time(*settings.schedule.time))) {
        return invalid("定期実行を有効にする場合は HH:MM 形式の時刻が必要です");
    }
    if (selected_resummary_template(settings) == nullptr) {
        return invalid("選択された再要約テンプレートが見つかりません");
    }
    if (auto problem =
            file_name_template_problem("エクスポート", settings.export_file_name_template)) {
        return invalid(std::move(*problem));
    }
    if (auto problem =
            file_name_template_problem("再要約", settings.resummary_file_name_template)) {
        return invalid(std::move(*problem));
    }
    // A NUL byte would cut the path short at the system call and name another folder.
    if (contains_nul(settings.output_root)) {
        return invalid("出力フォルダのパスに使用できない文字が含まれています");
    }
    if (contains_nul(settings.resummary_output_root)) {
        return invalid("再要約の出力フォルダのパスに使用できない文字が含まれています");
    }
    return {};
}

bool check_setup_complete(const AppSettings& settings) {
    // Validation accepts a blank output_root and blank summary conditions, so they are tested
    // here. The stored setup_completed flag plays no part in the answer.
    return validate_settings(settings).ok() && !is_blank(settings.output_root) &&
           !is_blank(settings.hinotes_summary.template_name) &&
           !is_blank(settings.hinotes_summary.language) &&
           !is_blank(settings.hinotes_summary.model);
}

std::optional<std::string> scheduled_time_if_enabled(const ScheduleSettings& schedule) {
    if (schedule.enabled && schedule.time) {
        return schedule.time;
    }
    return std::nullopt;
}

}  // namespace vellumtrack::core

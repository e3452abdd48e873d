/*
 * Covers the rules on a settings record in memory: validation, the schedule time format, the check
 * for completed setup and the wording of errors. Most tests take the defaults, change one or two
 * members and look at the outcome. Validation stops at its first failing check, so the order of
 * the checks is part of what is tested.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vellumtrack::core {
namespace {

// Turns the outcome into one string to compare, empty when the settings are valid. It also expects
// every failure to be of the Invalid kind, so the table below need not repeat that.
std::string validation_message(const AppSettings& settings) {
    auto result = validate_settings(settings);
    if (result.ok()) {
        return "";
    }
    EXPECT_EQ(result.error().kind, SettingsError::Kind::Invalid);
    return result.error().detail;
}

TEST(Settings, DefaultsAreValidButSetupIsIncomplete) {
    const AppSettings defaults = default_app_settings();
    EXPECT_EQ(validation_message(defaults), "");
    // The defaults pass validation, but their output folder is empty, and setup needs one.
    EXPECT_FALSE(check_setup_complete(defaults));
    ASSERT_EQ(defaults.resummary_templates.size(), 1u);
    EXPECT_EQ(defaults.resummary_templates[0].prompt_body,
              "ノートタイトル: {{ノートタイトル}}\n\n"
              "以下はHiNotesの文字起こし・要約です。これをもとに再要約してください。\n\n"
              "{{文字起こし}}");
}

TEST(Settings, ValidationReportsTheFirstFailingCheck) {
    struct Case {
        const char* what;
        std::function<void(AppSettings&)> change;
        const char* message;
    };
    // Cases named "before" break two rules at once and expect the message of the earlier one. The
    // order they fix is waiting time, item limit, schedule, templates, export file name,
    // re-summary file name. Unknown variables are listed in the order they appear, without the
    // known ones. The NUL cases pass a length (8 + 1 + 2 = 11 for the output folder) because a
    // string built from the bare literal would end at the NUL.
    const Case cases[] = {
        {"wait before limit",
         [](AppSettings& s) {
             s.wait_minutes = 0;
             s.max_notes_per_run = 0;
         },
         "待機時間は1分以上を指定してください"},
        {"limit", [](AppSettings& s) { s.max_notes_per_run = 0; },
         "1回の処理件数上限は1件以上を指定してください"},
        {"unlimited ignores the limit",
         [](AppSettings& s) {
             s.max_notes_per_run = 0;
             s.max_notes_per_run_unlimited = true;
         },
         ""},
        {"disabled schedule ignores its time",
         [](AppSettings& s) {
             // 99:99 is no valid time, but it is not looked at while the schedule is off, so a
             // user can switch it off without correcting it.
             s.schedule = {false, "99:99"};
         },
         ""},
        {"enabled schedule without time",
         [](AppSettings& s) {
             s.schedule = {true, std::nullopt};
         },
         "定期実行を有効にする場合は HH:MM 形式の時刻が必要です"},
        {"schedule before templates",
         [](AppSettings& s) {
             // 24:00 is one past the last hour allowed, and the empty template list would fail by
             // itself; the schedule message wins.
             s.schedule = {true, "24:00"};
             s.resummary_templates.clear();
         },
         "定期実行を有効にする場合は HH:MM 形式の時刻が必要です"},
        {"empty template list", [](AppSettings& s) { s.resummary_templates.clear(); },
         "選択された再要約テンプレートが見つかりません"},
        {"letter case of the id counts",
         [](AppSettings& s) { s.selected_resummary_template_id = "Default"; },
         "選択された再要約テンプレートが見つかりません"},
        {"blank export template", [](AppSettings& s) { s.export_file_name_template = " \u3000 "; },
         "エクスポートのファイル名テンプレートを入力してください"},
        {"unknown export variables",
         [](AppSettings& s) { s.export_file_name_template = "{{会議日}}_{{foo}}_{{bar}}"; },
         "エクスポートのファイル名テンプレートに使用できない変数があります: {{foo}}, {{bar}}"},
        {"export before re-summary",
         [](AppSettings& s) {
             s.resummary_file_name_template = "";
             s.export_file_name_template = "{{x}}";
         },
         "エクスポートのファイル名テンプレートに使用できない変数があります: {{x}}"},
        {"blank re-summary template", [](AppSettings& s) { s.resummary_file_name_template = ""; },
         "再要約のファイル名テンプレートを入力してください"},
        {"output folder with NUL",
         [](AppSettings& s) { s.output_root = std::string("/srv/out\0/x", 11); },
         "出力フォルダのパスに使用できない文字が含まれています"},
        {"re-summary folder with NUL",
         [](AppSettings& s) { s.resummary_output_root = std::string("\0", 1); },
         "再要約の出力フォルダのパスに使用できない文字が含まれています"},
    };
    for (const auto& c : cases) {
        AppSettings settings = default_app_settings();
        c.change(settings);
        EXPECT_EQ(validation_message(settings), c.message) << c.what;
    }
}

TEST(Settings, ScheduleTimeRule) {
    struct Case {
        const char* time;
        bool valid;
    };
    // Two digits are needed on each side, from 00:00 to 23:59, with no spaces around them. A plus
    // sign may take the place of the first digit, so "+9:+5" passes, but it must be followed by a
    // digit; a minus sign is refused. Full-width digits do not count as digits.
    const Case cases[] = {
        {"00:00", true},  {"09:05", true},   {"23:59", true},  {"+9:+5", true},
        {"24:00", false}, {"09:60", false},  {"9:05", false},  {"09:05 ", false},
        {" 9:05", false}, {"-1:00", false},  {"09.05", false}, {"++:05", false},
        {"0a:05", false}, {"０9:05", false}, {"09:5+", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_schedule_time(c.time), c.valid) << c.time;
        AppSettings settings = default_app_settings();
        // The same text goes through full validation, which must agree with the direct check.
        settings.schedule = {true, c.time};
        EXPECT_EQ(validate_settings(settings).ok(), c.valid) << c.time;
    }
}

TEST(Settings, ScheduledTimeOnlyWhenEnabled) {
    // The text is handed back as it is, without a format check: "7" is no valid time but is still
    // returned.
    EXPECT_EQ(scheduled_time_if_enabled({true, "7"}), "7");
    EXPECT_EQ(scheduled_time_if_enabled({false, "07:00"}), std::nullopt);
    EXPECT_EQ(scheduled_time_if_enabled({true, std::nullopt}), std::nullopt);
}

TEST(Settings, SetupCompleteNeedsTheRequiredFields) {
    AppSettings settings = default_app_settings();
    // The one member the defaults lack. The result comes from the values themselves;
    // setup_completed is not set here.
    settings.output_root = "/home/u/out";
    EXPECT_TRUE(check_setup_complete(settings));

    AppSettings blank_model = settings;
    // An ideographic space counts as blank, as an ordinary one does.
    blank_model.hinotes_summary.model = "\u3000";
    EXPECT_FALSE(check_setup_complete(blank_model));

    AppSettings blank_output = settings;
    blank_output.output_root = "  ";
    EXPECT_FALSE(check_setup_complete(blank_output));

    AppSettings invalid = settings;
    // All required texts are filled in here, so this shows that failing validation is enough to
    // make setup incomplete.
    invalid.wait_minutes = 0;
    EXPECT_FALSE(check_setup_complete(invalid));
}

// Each kind puts its own prefix before the detail, which is passed on unchanged.
TEST(Settings, ErrorMessages) {
    EXPECT_EQ(settings_error_message({SettingsError::Kind::Io, "x"}), "入出力エラー: x");
    EXPECT_EQ(settings_error_message({SettingsError::Kind::Json, "x"}),
              "設定ファイルの形式が不正です: x");
    EXPECT_EQ(settings_error_message({SettingsError::Kind::Invalid, "x"}), "設定値が不正です: x");
}

}  // namespace
}  // namespace vellumtrack::core

/*
 * Exercises the settings file in both directions, mostly through real files in temporary folders.
 * Writing validates first, then goes through a neighbouring .tmp file, and the results are
 * compared with a golden file or read back. Reading starts from the defaults and overlays what the
 * JSON holds; tables of inputs fix which oddities it accepts and which it refuses, and with what
 * message. The last test calls the JSON writers and the record parser directly, without a file.
 */
#include "settings_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings_json.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempFolder;

// VT_CORE_TEST_DATA has to be defined by the build as a string naming the test data folder.
const fs::path kGolden = fs::path(VT_CORE_TEST_DATA) / "default_settings.json";

// Puts the text into a fresh folder and reads it through the real file path, so file errors and
// JSON errors both come back as they would in use. The read is finished before the folder is
// removed on return.
Result<AppSettings, SettingsError> read_text(const std::string& text) {
    TempFolder dir;
    put(dir / "settings.json", text);
    return read_settings_file(dir / "settings.json");
}

// The comparison is byte for byte, so a change of member order, indentation, line ending or any
// default value fails here until the golden file is changed as well.
TEST(SettingsFile, DefaultsMatchTheGoldenFile) {
    TempFolder dir;
    ASSERT_TRUE(write_settings_file(dir / "settings.json", default_app_settings()).ok());
    EXPECT_EQ(slurp(dir / "settings.json"), slurp(kGolden));
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

    // The other direction: the golden text must also parse back to the defaults, which a matching
    // writer alone would not show.
    auto read = read_settings_file(kGolden);
    ASSERT_TRUE(read.ok()) << read.error().detail;
    EXPECT_EQ(*read, default_app_settings());
}

// Members are given values of their own so that one dropped or swapped by the writer or the reader
// shows up in the final comparison. The record must still pass validation, because the write
// refuses an invalid one.
TEST(SettingsFile, RoundTripsEveryMemberAndEscapesControlCharacters) {
    AppSettings settings = default_app_settings();
    // The largest value an unsigned 32-bit member can hold; one more is refused on reading.
    settings.wait_minutes = 4294967295u;
    settings.output_root = "/home/u/出力";
    settings.hinotes_summary = {"a", "b", "c"};
    settings.auto_transfer_confirmed = true;
    settings.schedule = {true, "07:30"};
    settings.setup_completed = true;
    // A limit of 0 passes validation only because the unlimited flag on the next line is set.
    settings.max_notes_per_run = 0;
    settings.max_notes_per_run_unlimited = true;
    settings.resummary_templates.push_back({"t\"2", "名前", "a/b\t\x01\x1f", "\b\f\r\\"});
    // Has to equal the id of the template just added, or validation would stop the write.
    settings.selected_resummary_template_id = "t\"2";
    settings.hide_hinotes_window = true;
    settings.resummary_output_root = "/r";
    settings.resummary_engine = ResummaryEngine::CodexCli;
    settings.codex_model = "m";
    settings.codex_executable_path = "/usr/bin/codex";
    settings.codex_mode_acknowledged = true;

    TempFolder dir;
    ASSERT_TRUE(write_settings_file(dir / "settings.json", settings).ok());
    const std::string text = slurp(dir / "settings.json");
    // These look at the raw text, since a round trip alone would also succeed with other escapes
    // or another engine name that the reader understands.
    EXPECT_NE(text.find(R"("system_instructions": "a/b\t\u0001\u001f")"), std::string::npos);
    EXPECT_NE(text.find(R"("prompt_body": "\b\f\r\\")"), std::string::npos);
    EXPECT_NE(text.find(R"("resummary_engine": "codex_cli")"), std::string::npos);

    auto read = read_settings_file(dir / "settings.json");
    ASSERT_TRUE(read.ok()) << read.error().detail;
    EXPECT_EQ(*read, settings);
}

// Pins what reading tolerates. Absent members keep their defaults, at the top level and inside
// nested records; unknown keys are skipped, even when repeated; and an unrecognised engine name
// falls back to the default engine. Key names and engine names are matched with their letter case.
TEST(SettingsFile, ReadingIsForgiving) {
    struct Case {
        const char* text;
        std::function<void(AppSettings&)> expected_change;
    };
    // Each entry pairs a text with the change it should make to the defaults; an empty function
    // means that the text changes nothing. A record may also be given as an array, whose elements
    // fill the members in order and may stop early: ["T"] sets just the summary template name.
    const Case cases[] = {
        {"{}", [](AppSettings&) {}},
        {" \n{}\r\n\t", [](AppSettings&) {}},
        {R"({"wait_minutes": 5})", [](AppSettings& s) { s.wait_minutes = 5; }},
        {R"({"max_notes_per_run": 4294967295})",
         [](AppSettings& s) { s.max_notes_per_run = 4294967295u; }},
        {R"({"wait_minutes": 0})", [](AppSettings& s) { s.wait_minutes = 0; }},  // not validated
        {R"({"wait_minutes": -0})", [](AppSettings& s) { s.wait_minutes = 0; }},
        {R"({"hinotes_summary": {"model": "X"}})",
         [](AppSettings& s) { s.hinotes_summary.model = "X"; }},
        {R"({"hinotes_summary": ["T"]})",
         [](AppSettings& s) { s.hinotes_summary.template_name = "T"; }},
        {R"({"schedule": {"enabled": true}})", [](AppSettings& s) { s.schedule.enabled = true; }},
        {R"({"schedule": {"time": null}})", [](AppSettings&) {}},
        {R"({"schedule": [true, "07:00"]})",
         [](AppSettings& s) {
             s.schedule = {true, "07:00"};
         }},
        {R"({"resummary_engine": "codex_cli"})",
         [](AppSettings& s) { s.resummary_engine = ResummaryEngine::CodexCli; }},
        {R"({"resummary_engine": "Codex_CLI"})", [](AppSettings&) {}},
        {R"({"resummary_engine": ""})", [](AppSettings&) {}},
        {R"({"has_api_key": true, "x": {"a": [1, {}]}, "y": [null], "y": 2, "Wait_Minutes": "a"})",
         [](AppSettings&) {}},
        {R"([7, "C:\\out"])",
         [](AppSettings& s) {
             // Position 0 is wait_minutes and position 1 is output_root, so reordering the members
             // of the record would change what such an array means.
             s.wait_minutes = 7;
             s.output_root = "C:\\out";
         }},
        {R"({"resummary_templates": [{"id": "a"}, ["b", "B"]]})",
         [](AppSettings& s) {
             // The file's list replaces the default one instead of adding to it. Members left out
             // of a template become empty strings, not the values of the default template.
             s.resummary_templates = {{"a", "", "", ""}, {"b", "B", "", ""}};
         }},
        {R"({"resummary_templates": []})", [](AppSettings& s) { s.resummary_templates.clear(); }},
        {R"({"output_root": "\u0041\u3042"})", [](AppSettings& s) { s.output_root = "Aあ"; }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's change cannot leak into the next.
        AppSettings expected = default_app_settings();
        c.expected_change(expected);
        auto read = read_text(c.text);
        ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().detail;
        EXPECT_EQ(*read, expected) << c.text;
    }
}

TEST(SettingsFile, ReadingIsStrict) {
    struct Case {
        std::string text;
        const char* message_part;
    };
    // Builds an array of 20 elements: the 3, then 19 zeros from the loop. The second position
    // belongs to a string, yet the expected error is about the length, so the count is judged
    // before that element's type.
    std::string twenty = "[3";
    for (int i = 1; i < 20; ++i) {
        twenty += ", 0";
    }
    twenty += "]";
    // Number members take whole numbers from 0 to 4294967295 only: 4294967296 is one too many, and
    // 3.0 and 3e0 count as floating point although their value is whole. A null is refused for
    // them, while the schedule time accepts it. Known keys may not repeat even with equal values.
    // Positions count from 1, so in "{} x" the stray x is at column 4.
    const Case cases[] = {
        {"", "line 1, column 1"},
        {"nope", "line 1"},
        {"{}\n{}", "line 2"},
        {"{} x", "column 4"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {R"({"max_notes_per_run": -1})", "expected u32 at /max_notes_per_run"},
        {R"({"max_notes_per_run": 4294967296})", "expected u32"},
        {R"({"max_notes_per_run": 3.5})", "floating point"},
        {R"({"max_notes_per_run": 3.0})", "floating point"},
        {R"({"max_notes_per_run": 3e0})", "floating point"},
        {R"({"wait_minutes": null})", "expected u32"},
        {R"({"wait_minutes": "3"})", "expected u32"},
        {R"({"setup_completed": 1})", "expected a boolean"},
        {R"({"output_root": null})", "expected a string"},
        {R"({"schedule": {"enabled": null}})", "at /schedule/enabled"},
        {R"({"schedule": {"time": 700}})", "expected a string or null"},
        {R"({"resummary_engine": 1})", "expected a string"},
        {R"({"hinotes_summary": "x"})", "expected struct HiNotesSummaryConditions"},
        {R"({"resummary_templates": {"id": "a"}})", "expected an array of templates"},
        {R"({"resummary_templates": [{"id": 1}]})", "at /resummary_templates/0/id"},
        {R"({"wait_minutes": 1, "wait_minutes": 1})", "duplicate field `wait_minutes`"},
        {R"({"schedule": {"enabled": true, "enabled": true}})", "duplicate field `enabled`"},
        {twenty, "invalid length 20"},
        {"5", "expected struct AppSettings"},
        {"null", "expected struct AppSettings"},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        ASSERT_FALSE(read.ok()) << c.text;
        EXPECT_EQ(read.error().kind, SettingsError::Kind::Json) << c.text;
        // Only a part of the message is compared, so a case can name the piece that matters and
        // leave out the rest.
        EXPECT_NE(read.error().detail.find(c.message_part), std::string::npos)
            << c.text << " gave: " << read.error().detail;
    }
}

// A repeat is judged in the object that holds it, wherever that object stands and whatever
// follows it; an unrecognised key's object may repeat a key that a later record has.
TEST(SettingsFile, RepeatedKeysAreJudgedInTheirOwnObject) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: read as the defaults, with the schedule changed
    };
    // The error names the object holding the repeat by its path, and array elements count from 0:
    // the third template is /resummary_templates/2 even though the one before it is written as an
    // array. A repeat at the top level has no path. In the nullptr cases the repeats are under
    // unknown keys, or are themselves an unknown key.
    const Case cases[] = {
        {R"({"hinotes_summary":{"template":"a","template":"b"},"x":0})",
         "duplicate field `template` at /hinotes_summary"},
        {R"({"schedule":{"enabled":true,"enabled":false},"wait_minutes":3})",
         "duplicate field `enabled` at /schedule"},
        {R"({"wait_minutes":3,"schedule":{"time":"01:00","enabled":true,"enabled":true},"x":{}})",
         "duplicate field `enabled` at /schedule"},
        {R"({"wait_minutes":3,"x":[1,2],"schedule":{"enabled":true,"enabled":true}})",
         "duplicate field `enabled` at /schedule"},
        {R"({"resummary_templates":[{"id":"a","name":"n","id":"b"},{"id":"c"}],"x":1})",
         "duplicate field `id` at /resummary_templates/0"},
        {R"({"resummary_templates":[{"id":"a"},["c"],{"name":"n","name":"m","id":"d"}]})",
         "duplicate field `name` at /resummary_templates/2"},
        {R"({"wait_minutes":1,"schedule":{"enabled":true},"x":{},"wait_minutes":2})",
         "duplicate field `wait_minutes`"},
        {R"({"x":{"enabled":1,"enabled":2},"y":0,"schedule":{"enabled":true,"time":"01:00"}})",
         nullptr},
        {R"({"x":{"schedule":{"enabled":1,"enabled":2}},"schedule":{"enabled":true,"time":"01:00"}})",
         nullptr},
        {R"({"schedule":{"enabled":true,"x":1,"time":"01:00","x":2},"y":[{"time":1,"time":2}]})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().detail;
            // The accepted cases all carry the same schedule, so one expected record serves them.
            AppSettings expected = default_app_settings();
            expected.schedule = {true, "01:00"};
            EXPECT_EQ(*read, expected) << c.text;
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.text;
        // Compared whole, unlike the strict cases above, so a wrong or additional path fails too.
        EXPECT_EQ(read.error().detail, c.error) << c.text;
    }
}

// Nesting is refused past the bridge's limit, whatever key it hides under; up to it, an unknown
// key's value is skipped as any other.
TEST(SettingsFile, NestingDeeperThanTheLimitIsAFormatError) {
    // The surrounding object is a level of its own: 127 arrays make 128 levels, the deepest
    // accepted, and 128 arrays make 129.
    const auto nested = [](std::size_t arrays) {
        return R"({"unknown": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    auto at_limit = read_text(nested(127));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().detail;
    EXPECT_EQ(*at_limit, default_app_settings());

    // The second depth shows that reading stops at the limit instead of following the input down,
    // where recursion could exhaust the stack.
    for (const std::size_t arrays : {128UL, 100'000UL}) {
        auto read = read_text(nested(arrays));
        ASSERT_FALSE(read.ok()) << arrays;
        // The text before the first bracket is 12 characters long, so the 128th bracket is at
        // column 140. Both depths report that column, because parsing ends there however many
        // brackets follow.
        EXPECT_EQ(settings_error_message(read.error()),
                  "設定ファイルの形式が不正です: recursion limit exceeded at line 1, column " +
                      std::to_string(12 + 128));
    }
}

TEST(SettingsFile, MissingFileGivesDefaultsAndOtherReadFailuresAreIo) {
    TempFolder dir;
    // The parent folder is absent as well; this still counts as a missing file, and reading must
    // not create the folder.
    auto missing = read_settings_file(dir / "none/settings.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, default_app_settings());
    EXPECT_FALSE(fs::exists(dir / "none"));

    // A path that exists but is a folder must not be taken for a missing file, or the defaults
    // would hide a real failure.
    auto folder = read_settings_file(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind, SettingsError::Kind::Io);

    // The byte 0xFF cannot occur in UTF-8. The JSON around it is well formed, and the failure is
    // reported as Io, not Json.
    auto not_utf8 = read_text("{\"output_root\": \"\xFF\"}");
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().kind, SettingsError::Kind::Io);
}

TEST(SettingsFile, FailedValidationTouchesNoFile) {
    TempFolder dir;
    put(dir / "settings.json", "{\"wait_minutes\": 9}");
    // A stale temporary file shows that validation comes before any opening of files: had the
    // write begun, this text would be gone.
    put(dir / "settings.json.tmp", "leftover");
    AppSettings settings = default_app_settings();
    // The selected id stays set but no template is left to match it, which makes the record
    // invalid.
    settings.resummary_templates.clear();

    auto written = write_settings_file(dir / "settings.json", settings);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(settings_error_message(written.error()),
              "設定値が不正です: 選択された再要約テンプレートが見つかりません");
    EXPECT_EQ(slurp(dir / "settings.json"), "{\"wait_minutes\": 9}");
    EXPECT_EQ(slurp(dir / "settings.json.tmp"), "leftover");
}

// The new text must be complete in the temporary file before the old settings are replaced, so a
// failure at that step leaves them readable.
TEST(SettingsFile, WriteFailureIsIoAndKeepsTheOldFile) {
    TempFolder dir;
    put(dir / "settings.json", "old");
    fs::create_directory(dir / "settings.json.tmp");  // the temporary file cannot be written
    auto written = write_settings_file(dir / "settings.json", default_app_settings());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, SettingsError::Kind::Io);
    EXPECT_EQ(slurp(dir / "settings.json"), "old");
}

TEST(SettingsJson, CompactWritersAndCommandArguments) {
    // The settings writer appends bare members without the enclosing braces, so that a caller can
    // add members of its own, such as has_api_key here. The caller has to supply both braces and
    // the comma.
    std::string out = "{";
    write_app_settings_json(default_app_settings(), out);
    out += ",\"has_api_key\":false}";
    EXPECT_EQ(out.rfind("{\"wait_minutes\":3,\"output_root\":\"\",\"hinotes_summary\":{", 0), 0u);
    EXPECT_NE(out.find(",\"schedule\":{\"enabled\":false,\"time\":null},"), std::string::npos);
    EXPECT_NE(out.find("\"codex_mode_acknowledged\":false,\"has_api_key\":false}"),
              std::string::npos);
    EXPECT_EQ(out.find_first_of(" \n"), out.find(" 3.1 Pro"));  // the only space is in a value

    // The view sent back as an argument reads as the record it came from.
    auto parsed = nlohmann::ordered_json::parse(out);
    // The added has_api_key is unknown to the record and is skipped, so the result still equals
    // the defaults.
    auto read = app_settings_from_json(parsed);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, default_app_settings());

    std::string parts;
    // These writers append to the string without clearing it or adding separators, which is why
    // four calls on one string give four values back to back. Unlike the settings writer, the
    // record writers here include their own braces.
    write_schedule_settings_json({true, "07:00"}, parts);
    write_resummary_engine(ResummaryEngine::CodexCli, parts);
    write_hinotes_summary_json({"a", "b", "c"}, parts);
    write_resummary_template_json({"i", "n", "s", "p"}, parts);
    EXPECT_EQ(parts, R"({"enabled":true,"time":"07:00"})"
                     R"("codex_cli")"
                     R"({"template":"a","language":"b","model":"c"})"
                     R"({"id":"i","name":"n","system_instructions":"s","prompt_body":"p"})");
}

}  // namespace
}  // namespace vellumtrack::core

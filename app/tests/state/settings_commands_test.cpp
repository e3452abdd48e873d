/*
 * Runs the settings commands on a temporary configuration folder with an in-memory key store, and
 * checks both the answers and the file left on disk. Loading gives the stored record, or the
 * defaults when there is no file, as JSON with a flag for a stored API key. Saving and completing
 * the setup validate before they write, while the single-field setters read the stored record,
 * change one field and write it back. Failures come back as Japanese texts for the user, and a
 * refused change must leave the file as it was.
 */
#include "settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_dispatcher.hpp"
#include "memory_key_store.hpp"
#include "settings_file.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;
using testing::MemoryKeyStore;

// The defaults as the front end receives them, member for member.
const std::string kDefaultView =
    R"({"wait_minutes":3,"output_root":"","hinotes_summary":{"template":"通常会議",)"
    R"("language":"日本語","model":"Gemini 3.1 Pro"},"openai_model":"gpt-5.4-mini",)"
    R"("auto_transfer_confirmed":false,"schedule":{"enabled":false,"time":null},)"
    R"("setup_completed":false,"max_notes_per_run":3,"max_notes_per_run_unlimited":false,)"
    R"("resummary_templates":[{"id":"default","name":"標準テンプレート","system_instructions":)"
    R"("あなたは優秀な議事録編集者です。文字起こしをもとに、簡潔で分かりやすい日本語の要約を作成してください。",)"
    R"("prompt_body":"ノートタイトル: {{ノートタイトル}}\n\n以下はHiNotesの文字起こし・要約です。)"
    R"(これをもとに再要約してください。\n\n{{文字起こし}}"}],)"
    R"("selected_resummary_template_id":"default","hide_hinotes_window":false,)"
    R"("resummary_output_root":"","export_file_name_template":"{{会議日}}_{{会議タイトル}}",)"
    R"("resummary_file_name_template":"{{会議日}}_{{会議タイトル}}_再要約",)"
    R"("resummary_engine":"openai_api","codex_model":"","codex_executable_path":"",)"
    R"("codex_mode_acknowledged":false)";

// The answer's text, as the page reads it.
CommandResult load_settings_text(const fs::path& config_folder, platform::ApiKeyStore& store) {
    // Going through written_result lets the tests compare member names and their order, not only
    // values.
    return written_result<commands::LoadSettings>(load_settings(config_folder, store));
}

class SettingsCommandsTest : public ::testing::Test {
  protected:
    // The fixture creates neither of these two levels, so a command has to create the parent
    // folder as well.
    fs::path config() const { return temp_ / "config" / "app.vellumtrack.desktop"; }
    fs::path file() const { return config() / "settings.json"; }

    // Reads the file with the core reader instead of the load command, so checks on writing do not
    // depend on loading. A failed read marks the test as failed and yields the defaults.
    core::AppSettings stored() const {
        auto settings = core::read_settings_file(file());
        EXPECT_TRUE(settings.ok());
        return settings ? *settings : core::AppSettings{};
    }

    // The output root is the only thing the defaults lack for complete_setup to accept them.
    static core::AppSettings complete() {
        core::AppSettings settings;
        settings.output_root = "/home/user/notes";
        return settings;
    }

    // GoogleTest builds a new fixture for each test, so no settings file carries over between
    // tests.
    TempFolder temp_;
};

TEST_F(SettingsCommandsTest, LoadSettingsWithoutAFileAnswersTheDefaultsAndCreatesOnlyTheFolder) {
    MemoryKeyStore store;
    auto view = load_settings_text(config(), store);
    ASSERT_TRUE(view.ok()) << view.error();
    // kDefaultView stops before its closing brace, so has_api_key can be appended as the last
    // member and the object closed here.
    EXPECT_EQ(*view, kDefaultView + R"(,"has_api_key":false})");
    EXPECT_TRUE(fs::is_directory(config()));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsCommandsTest, LoadSettingsTellsWhetherAKeyIsStoredWithoutTheKey) {
    MemoryKeyStore store;
    store.key = "sk-secret-key";
    core::AppSettings settings;
    settings.hide_hinotes_window = true;
    ASSERT_TRUE(save_settings(config(), settings).ok());

    auto view = load_settings_text(config(), store);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_TRUE(view->ends_with(R"("codex_mode_acknowledged":false,"has_api_key":true})"));
    EXPECT_NE(view->find(R"("hide_hinotes_window":true)"), std::string::npos);
    // The page learns only that a key exists; the key itself must not reach the answer.
    EXPECT_EQ(view->find("sk-secret-key"), std::string::npos);

    // A failure other than the unavailable store fails the whole load, so a real fault is not
    // shown as a missing key.
    store.get_failure = "APIキーの取得に失敗しました";
    auto failed = load_settings_text(config(), store);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "APIキーの取得に失敗しました");
}

// A desktop without a Secret Service still reaches its settings; only the key is unknown.
TEST_F(SettingsCommandsTest, LoadSettingsWithoutAReachableKeyStoreAnswersNoKey) {
    MemoryKeyStore store;
    store.key = "sk-secret-key";
    // This exact text is what separates an unreachable store from other failures. The flag is then
    // false even though the store holds a key.
    store.get_failure = std::string(platform::kKeyStoreUnavailableText);
    auto view = load_settings_text(config(), store);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(*view, kDefaultView + R"(,"has_api_key":false})");
}

TEST_F(SettingsCommandsTest, TheConfigurationFolderMustBeKnownAndCreatable) {
    MemoryKeyStore store;
    // An empty path means that the folder is unknown; it is refused with its own text instead of
    // being used as a relative path.
    EXPECT_EQ(load_settings_text("", store).error(), "設定フォルダを取得できません");
    EXPECT_EQ(save_settings("", complete()).error(), "設定フォルダを取得できません");

    // A regular file in the parent's place makes creating the folder fail whatever rights the user
    // running the tests has.
    put(temp_ / "blocker", "a file where the folder should be");
    const fs::path blocked = temp_ / "blocker" / "app.vellumtrack.desktop";
    EXPECT_EQ(load_settings_text(blocked, store).error(), "設定フォルダを作成できません");
    EXPECT_EQ(set_hide_hinotes_window(blocked, true).error(), "設定フォルダを作成できません");
}

TEST_F(SettingsCommandsTest, SaveSettingsRefusesAnInvalidRecordAndKeepsTheFile) {
    core::AppSettings first;
    first.output_root = "/first";
    ASSERT_TRUE(save_settings(config(), first).ok());
    const std::string before = slurp(file());

    core::AppSettings invalid = first;
    // A valid change travels with the invalid one, so a save that wrote part of the record before
    // validating would show in the comparison of the file's text.
    invalid.output_root = "/second";
    invalid.wait_minutes = 0;
    auto saved = save_settings(config(), invalid);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "設定値が不正です: 待機時間は1分以上を指定してください");
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(SettingsCommandsTest, CompleteSetupNeedsTheRequiredFieldsAndMarksTheSetupDone) {
    struct Case {
        const char* name;
        // Each change breaks one field of an otherwise complete record, so the refusal can only
        // come from that field.
        void (*change)(core::AppSettings&);
    };
    // Blank covers more than ASCII spaces: the second case mixes a space, the ideographic space
    // U+3000 and a tab, and still counts as not filled in.
    const std::vector<Case> refused = {
        {"empty output root", [](core::AppSettings& s) { s.output_root.clear(); }},
        {"blank output root", [](core::AppSettings& s) { s.output_root = " \u3000\t"; }},
        {"blank model", [](core::AppSettings& s) { s.hinotes_summary.model = " "; }},
        {"invalid value", [](core::AppSettings& s) { s.max_notes_per_run = 0; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        core::AppSettings settings = complete();
        c.change(settings);
        auto done = complete_setup(config(), settings);
        ASSERT_FALSE(done.ok());
        // An out-of-range value gets the same text as a missing field here, unlike save_settings,
        // which names the broken rule.
        EXPECT_EQ(done.error(), "必須項目が未入力です");
        // The cases share one folder, so a file written by any of them would also be noticed in
        // the cases after it.
        EXPECT_FALSE(fs::exists(file()));
    }

    core::AppSettings settings = complete();
    settings.setup_completed = false;
    ASSERT_TRUE(complete_setup(config(), settings).ok());
    core::AppSettings expected = settings;
    expected.setup_completed = true;
    // Comparing whole records shows that the command sets the flag itself and alters nothing else.
    EXPECT_EQ(stored(), expected);
}

TEST_F(SettingsCommandsTest, SettersChangeOnlyTheirFieldOfTheStoredRecord) {
    // There is no file yet: the setter starts from the defaults and creates it.
    ASSERT_TRUE(set_hide_hinotes_window(config(), true).ok());
    core::AppSettings expected;
    expected.hide_hinotes_window = true;
    EXPECT_EQ(stored(), expected);

    ASSERT_TRUE(set_codex_mode_acknowledged(config(), true).ok());
    expected.codex_mode_acknowledged = true;
    EXPECT_EQ(stored(), expected);
    // Switching the first flag back must keep the acknowledgement stored in between, which a
    // setter that wrote from the defaults would lose.
    ASSERT_TRUE(set_hide_hinotes_window(config(), false).ok());
    expected.hide_hinotes_window = false;
    EXPECT_EQ(stored(), expected);
}

TEST_F(SettingsCommandsTest, SettersOnABrokenFileAnswerItsFaultAndLeaveItUntouched) {
    struct Case {
        const char* name;
        std::string content;
        std::string error_prefix;
    };
    // The first content is 19 characters long, so its fault is placed at column 20, just past the
    // end. The second is well-formed JSON with a string where a boolean belongs. The third has the
    // right type but breaks a rule, so it carries the prefix for refused values instead of the one
    // for format faults.
    const std::vector<Case> cases = {
        // The reader's fault in Japanese, its place as an editor counts it; never its English.
        {"not JSON", "{\"wait_minutes\": 3,",
         "設定ファイルの形式が不正です: 1 行目 20 列目（この位置かその直前）: "
         "ファイルが途中で終わっています"},
        {"wrong type", R"({"hide_hinotes_window": "yes"})",
         "設定ファイルの形式が不正です: 項目 /hide_hinotes_window の値が正しくありません"},
        {"refused value", R"({"wait_minutes": 0})",
         "設定値が不正です: 待機時間は1分以上を指定してください"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(config());
        put(file(), c.content);
        // The setters share one signature, so their pointers fit in one list. The fault is the
        // same whichever field is being set, because the stored record is read and checked before
        // the change.
        for (auto* setter : {&set_hide_hinotes_window, &set_codex_mode_acknowledged}) {
            auto changed = (*setter)(config(), true);
            ASSERT_FALSE(changed.ok());
            EXPECT_TRUE(changed.error().starts_with(c.error_prefix)) << changed.error();
            EXPECT_GT(changed.error().size(), std::string("設定ファイルの形式が不正です: ").size());
            // Falling back to the defaults and writing them would destroy what the user could
            // still repair by hand.
            EXPECT_EQ(slurp(file()), c.content);
        }
    }
}

TEST_F(SettingsCommandsTest, ConcurrentSettersKeepEachOthersChange) {
    // A lost update depends on timing, hence the many rounds. If two setters both read false for
    // both flags and each wrote its own record, the later write would erase the other's true.
    for (int round = 0; round < 40; ++round) {
        // Puts both flags back to false, so a true left from the previous round cannot hide a
        // loss.
        ASSERT_TRUE(save_settings(config(), core::AppSettings{}).ok());
        std::vector<std::thread> writers;
        // Sized before the threads start, so each one assigns its own element and the vector never
        // reallocates under them.
        std::vector<core::Status<std::string>> results(4);
        writers.emplace_back([&] { results[0] = set_hide_hinotes_window(config(), true); });
        writers.emplace_back([&] { results[1] = set_codex_mode_acknowledged(config(), true); });
        writers.emplace_back([&] { results[2] = set_hide_hinotes_window(config(), true); });
        writers.emplace_back([&] { results[3] = set_codex_mode_acknowledged(config(), true); });
        for (auto& writer : writers) {
            writer.join();
        }
        // Checked only after all joins: an ASSERT that returned earlier would destroy joinable
        // threads, which ends the process.
        for (const auto& result : results) {
            ASSERT_TRUE(result.ok()) << result.error();
        }
        const core::AppSettings after = stored();
        ASSERT_TRUE(after.hide_hinotes_window) << "round " << round;
        ASSERT_TRUE(after.codex_mode_acknowledged) << "round " << round;
    }
}

}  // namespace
}  // namespace vellumtrack::app

/*
 * Runs the dashboard commands on a real application state in a temporary folder, with only the key
 * store and the folder opener replaced. Tests seed ledger rows or drive the run slot, then compare
 * the answer, mostly as exact JSON text, so key order and nulls count too. Whether the ledger's
 * lock is free, held or poisoned decides between full answers, null fields and an error, so a test
 * must let go of the lock before it expects rows.
 */
#include "dashboard_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_key_store.hpp"
#include "pipeline_fakes.hpp"
#include "run_state.hpp"
#include "settings_json.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::NoteState;
using core::testing::put;
using core::testing::TempFolder;

// The answers' text, as the page reads it.
CommandResult dashboard_state_json(AppState& state) {
    return written_result<commands::GetDashboardState>(dashboard_state(state));
}
CommandResult run_preview_light_json(const fs::path& config_folder, AppState& state) {
    return written_result<commands::GetRunPreviewLight>(run_preview_light(config_folder, state));
}

class Dashboard : public ::testing::Test {
  protected:
    // The config folder starts without a settings file; tests that need saved settings call
    // write_settings first.
    Dashboard() {
        auto state = create_app_state(temp_ / "data", std::make_unique<testing::MemoryKeyStore>());
        EXPECT_TRUE(state.ok());
        state_ = std::move(state).value();
        fs::create_directories(temp_ / "config");
    }

    void write_settings(const core::AppSettings& settings) {
        std::string json = "{";
        // The writer appends to text that already has the opening brace; the closing one is added
        // when the file is written.
        core::write_app_settings_json(settings, json);
        put(temp_ / "config" / "settings.json", json + "}");
    }

    void seed(const std::string& id, NoteState state, std::int64_t at_ms,
              std::optional<NoteState> retry_from = std::nullopt) {
        // Takes the ledger's lock for the length of this call, so the caller must not hold it. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        core::testing::seed_note(**ledger, id, id + ".hda", state, at_ms, retry_from);
    }

    void set_column(const std::string& id, core::NoteColumn column, const std::string& value) {
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        // The 9 is the time of the change and becomes the row's updated_at_ms, whatever time the
        // row was seeded with.
        core::testing::expect_ok((*ledger)->set_note_column(id, column, value, 9));
    }

    // Leaves the ledger unusable for the rest of the test: the exception has to pass through the
    // scope of `held`, so that the lock is given up during unwinding and not in the normal way.
    void poison_ledger() {
        try {
            auto held = state_->ledger.lock();
            throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
    }

    core::Status<std::string> open_folder(const std::string& id) {
        return open_output_folder(*state_, id, [this](const fs::path& folder) {
            // Recorded before the result is returned, so a refused opening is in the list as well.
            opened_.push_back(folder);
            return opener_result_;
        });
    }

    // Declared before the state and so destroyed after it: the state goes while its data folder is
    // still there.
    TempFolder temp_;
    std::unique_ptr<AppState> state_;
    std::vector<fs::path> opened_;
    // A default status is a success; a test assigns an error to make the opener refuse.
    core::Status<std::string> opener_result_;
};

TEST_F(Dashboard, IdleWithAnEmptyLedger) {
    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_EQ(*json,
              "{\"is_running\":false,\"current_stage\":null,\"processed_in_run\":0,"
              "\"target_in_run\":null,\"current_note\":null,\"wait_until_ms\":null,"
              "\"waiting_for_service\":false,\"notes\":[],\"last_run\":null}");
}

// The last run's end, as the program kept it, for a dashboard that did not see the run end.
TEST_F(Dashboard, TheLastRunKeptIsAnswered) {
    {
        // The block gives the lock back before the dashboard is asked. With the lock still held,
        // last_run would be null.
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        ASSERT_TRUE((*ledger)
                        ->set_last_run({core::RunResult::Failed, "実行に失敗しました（1件処理）",
                                        true, 1'700'000'000'000})
                        .ok());
    }
    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_TRUE(json->ends_with(
        "\"last_run\":{\"outcome\":\"failed\",\"text\":\"実行に失敗しました（1件処理）\","
        "\"kind\":\"warn\",\"finished_at_ms\":1700000000000}}"))
        << *json;
}

TEST_F(Dashboard, RowsNewestFirstAsTheDashboardShowsThem) {
    seed("n_1", NoteState::Exported, 100);
    seed("n_2", NoteState::RetryPending, 200, NoteState::HinotesGenerating);
    // This moves the row's updated_at_ms from 100 to 9, the value in the expected text. The row of
    // n_2 keeps 200 and stays first.
    set_column("n_1", core::NoteColumn::OutputDir, "/out");
    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok()) << json.error();
    // The attempt count, the error text and the category of n_2 are not set in this test;
    // seed_note gives them to a row waiting for a retry.
    EXPECT_EQ(*json,
              "{\"is_running\":false,\"current_stage\":null,\"processed_in_run\":0,"
              "\"target_in_run\":null,\"current_note\":null,\"wait_until_ms\":null,"
              "\"waiting_for_service\":false,\"notes\":[{"
              "\"note_id\":\"n_2\","
              "\"original_file_name\":"
              "\"n_2.hda\",\"generated_title\":null,\"state\":\"retry_pending\",\"output_dir\":"
              "null,\"attempt_count\":1,\"last_error\":\"earlier failure\","
              "\"last_error_category\":\"timeout\",\"retryable\":true,\"updated_at_ms\":200},"
              "{\"note_id\":\"n_1\",\"original_file_name\":\"n_1.hda\",\"generated_title\":null,"
              "\"state\":\"exported\",\"output_dir\":\"/out\",\"attempt_count\":0,\"last_error\":"
              "null,\"last_error_category\":null,\"retryable\":false,\"updated_at_ms\":9}],"
              "\"last_run\":null}");
}

// The history tab shows the 20 newest rows; the answer carries those and no more.
TEST_F(Dashboard, OnlyTheRowsTheHistoryShows) {
    // The times run from 10 to 250. The 20 newest are n_25 at 250 down to n_6 at 60, and n_5 at 50
    // is the first to drop out.
    for (int i = 1; i <= 25; ++i) {
        seed("n_" + std::to_string(i), NoteState::Detected, i * 10);
    }
    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok()) << json.error();
    const auto notes = nlohmann::json::parse(*json)["notes"];
    ASSERT_EQ(notes.size(), kDashboardNoteLimit);
    // Ordering by the id's text would put n_9 first, so this also shows that the time decides.
    EXPECT_EQ(notes.front()["note_id"], "n_25");
    EXPECT_EQ(notes.back()["note_id"], "n_6");
}

TEST_F(Dashboard, WhileARunHoldsTheLedgerItsFieldsAreNull) {
    write_settings(core::AppSettings{});
    ASSERT_TRUE(begin_run(state_->run, kStageResummarize, false).ok());
    // Changes the run slot alone and needs no ledger, which is why these values can still be
    // answered while the ledger is held.
    RunSlotProgress progress(state_->run);
    progress.set_current_note("定例ミーティング");
    progress.set_target(3);
    progress.note_processed();
    progress.set_waiting(true);
    // Stays held to the end of the test. The commands below run on this same thread, so each must
    // answer without waiting for the lock; one that waited would hang the test.
    auto held = state_->ledger.lock();
    ASSERT_TRUE(held.ok());

    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_EQ(*json,
              "{\"is_running\":true,\"current_stage\":\"resummarize\",\"processed_in_run\":1,"
              "\"target_in_run\":3,\"current_note\":\"定例ミーティング\",\"wait_until_ms\":null,"
              "\"waiting_for_service\":true,\"notes\":null,\"last_run\":null}");
    auto preview = run_preview_light_json(temp_ / "config", *state_);
    ASSERT_TRUE(preview.ok()) << preview.error();
    // Only the two ledger counts at the ends are compared; what lies between comes from the
    // settings file, which is read as usual.
    EXPECT_TRUE(preview->starts_with("{\"resummarize_eligible_count\":null,\"hinotes_summary\":{"))
        << *preview;
    EXPECT_TRUE(preview->ends_with(",\"hinotes_unfinished_count\":null}")) << *preview;
    auto open = open_folder("n_1");
    ASSERT_FALSE(open.ok());
    // Opening a folder has no partial answer to give, so a busy ledger is an error here and not a
    // null.
    EXPECT_EQ(open.error(), std::string(kLedgerBusyForFolderText));

    // The sign of a quiet service ends with its run: the next run starts without it.
    end_run(state_->run);
    ASSERT_TRUE(begin_run(state_->run, kStageHinotes, false).ok());
    auto next = dashboard_state_json(*state_);
    ASSERT_TRUE(next.ok());
    EXPECT_NE(next->find("\"waiting_for_service\":false"), std::string::npos) << *next;
}

TEST_F(Dashboard, TheWaitBeforeTheHinotesWorkCarriesItsEnd) {
    ASSERT_TRUE(begin_run(state_->run, kStageHinotesWait, false).ok());
    set_run_wait_until(state_->run, 1'752'820'200'000);
    auto waiting = dashboard_state_json(*state_);
    ASSERT_TRUE(waiting.ok());
    EXPECT_NE(waiting->find("\"current_stage\":\"hinotes-wait\",\"processed_in_run\":0,"
                            "\"target_in_run\":null,\"current_note\":null,"
                            "\"wait_until_ms\":1752820200000,"),
              std::string::npos)
        << *waiting;
    // Nothing takes the wait's end away by hand: the change of stage alone must clear it, or the
    // page would go on showing a wait during the work.
    set_run_stage(state_->run, kStageHinotes);
    auto working = dashboard_state_json(*state_);
    ASSERT_TRUE(working.ok());
    EXPECT_NE(working->find("\"wait_until_ms\":null"), std::string::npos) << *working;
}

TEST_F(Dashboard, TheSignInCheckIsNotShownAsARun) {
    ASSERT_TRUE(begin_run(state_->run, kStageDetectLogin, true).ok());
    auto json = dashboard_state_json(*state_);
    ASSERT_TRUE(json.ok());
    // Only the flag hides the check. The stage is still named, so a reader of this answer has to
    // go by is_running.
    EXPECT_TRUE(json->starts_with("{\"is_running\":false,\"current_stage\":\"detect-login\","))
        << *json;
}

TEST_F(Dashboard, UnusableLocks) {
    write_settings(core::AppSettings{});
    poison_ledger();
    // Unlike a ledger that is merely held, a poisoned one is an error for the whole answer, not
    // null fields.
    for (const auto& answer :
         {dashboard_state_json(*state_), run_preview_light_json(temp_ / "config", *state_)}) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "処理履歴データベースのロックに失敗しました");
    }
    auto open = open_folder("n_1");
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), "処理履歴データベースのロックに失敗しました");
}

TEST_F(Dashboard, PreviewLightNamesTheSelectedTemplate) {
    core::AppSettings settings;
    settings.hinotes_summary = {"通常会議", "日本語", "GPT-5"};
    // Both templates have the id "t" on purpose: the first match wins, so the preview names 一つ目.
    settings.resummary_templates = {{"t", "一つ目", "sys", "body"}, {"t", "二つ目", "", ""}};
    settings.selected_resummary_template_id = "t";
    settings.resummary_engine = core::ResummaryEngine::CodexCli;
    settings.hide_hinotes_window = true;
    write_settings(settings);
    // The only row that counts as eligible for a re-summary. Of the four below, the detected one
    // and the one to be retried from HinotesGenerating make the unfinished count 2; stopped and
    // completed rows are in neither count.
    seed("n_1", NoteState::Exported, 100);
    // Left for HiNotes, as the ledger has them: before any look at HiNotes.
    seed("n_2", NoteState::Detected, 101);
    seed("n_3", NoteState::RetryPending, 102, NoteState::HinotesGenerating);
    seed("n_4", NoteState::Stopped, 103);
    seed("n_5", NoteState::Completed, 104);
    auto preview = run_preview_light_json(temp_ / "config", *state_);
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(*preview,
              "{\"resummarize_eligible_count\":1,\"hinotes_summary\":{\"template\":\"通常会議\","
              "\"language\":\"日本語\",\"model\":\"GPT-5\"},\"resummary_template\":{\"id\":\"t\","
              "\"name\":\"一つ目\",\"system_instructions\":\"sys\",\"prompt_body\":\"body\"},"
              "\"resummary_engine\":\"codex_cli\",\"hide_hinotes_window\":true,"
              "\"hinotes_unfinished_count\":2}");

    // Ids are compared with their letter case, so "T" finds nothing. A selected id without a
    // template fails the preview; it does not fall back to another template.
    settings.selected_resummary_template_id = "T";
    write_settings(settings);
    auto missing = run_preview_light_json(temp_ / "config", *state_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "選択された再要約テンプレートが見つかりません");
}

TEST(NoteOutputFolder, PrefersTheReSummaryThenTheExportThenTheRecordedFolder) {
    // A path that yields no folder is passed over and the next one is tried. That holds for a bare
    // file name, for an empty text and for "/", which therefore ends at "/o".
    const struct {
        std::optional<std::string> md, txt, dir;
        std::optional<std::string> folder;
    } cases[] = {
        {"/r/a.md", "/e/a.txt", "/o", "/r"},
        {std::nullopt, "/e/a.txt", "/o", "/e"},
        {"a.md", "/e/a.txt", "/o", "/e"},  // no folder in the path
        {"/", "", "/o", "/o"},
        {std::nullopt, std::nullopt, "/o", "/o"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& item : cases) {
        core::NoteRecord record;
        record.resummary_md_path = item.md;
        record.export_txt_path = item.txt;
        record.output_dir = item.dir;
        const auto folder = note_output_folder(record);
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, item.folder)
            << item.md.value_or("-") << " " << item.txt.value_or("-");
    }
}

TEST_F(Dashboard, OpensTheFolderOfANotesOutput) {
    fs::create_directories(temp_ / "summaries");
    seed("n_1", NoteState::Exported, 100);
    set_column("n_1", core::NoteColumn::ResummaryMdPath, (temp_ / "summaries" / "a.md").string());
    // The exports folder is never created, and this still succeeds: the re-summary's folder comes
    // first and the export's is not looked at.
    set_column("n_1", core::NoteColumn::ExportTxtPath, (temp_ / "exports" / "a.txt").string());
    ASSERT_TRUE(open_folder("n_1").ok());
    EXPECT_EQ(opened_, std::vector<fs::path>{temp_ / "summaries"});

    opener_result_ = core::err(std::string("表示できません"));
    auto refused = open_folder("n_1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "表示できません");

    const struct {
        const char* id;
        std::string error;
    } failures[] = {
        {"n_9", "対象のノートが見つかりません"},
        {"n_2", "開けるフォルダがありません"},
        {"n_3", "フォルダが見つかりません: " + (temp_ / "gone").string()},
    };
    // One row for each way to fail: n_9 is never seeded, n_2 has no path at all, and n_3 names a
    // folder that does not exist.
    seed("n_2", NoteState::Detected, 100);
    seed("n_3", NoteState::Exported, 100);
    set_column("n_3", core::NoteColumn::OutputDir, (temp_ / "gone").string());
    // Both openings above recorded the folder, the refused one too. Emptied here so that the last
    // check shows these failures are found before the opener is called.
    opened_.clear();
    for (const auto& item : failures) {
        auto result = open_folder(item.id);
        ASSERT_FALSE(result.ok()) << item.id;
        EXPECT_EQ(result.error(), item.error);
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(Dashboard, CommandsAreRegistered) {
    // Runs each task at once, so the reply is already filled in when dispatch returns.
    CommandDispatcher dispatcher([](std::function<void()> task) { task(); });
    register_dashboard_commands(dispatcher, *state_, temp_ / "config",
                                [](const fs::path&) { return core::Status<std::string>{}; });
    CommandReply reply;
    Responder responder([&](CommandReply answer) { reply = std::move(answer); });
    ASSERT_TRUE(
        dispatcher.dispatch("get_dashboard_state", nlohmann::ordered_json::object(), responder));
    EXPECT_TRUE(reply.resolved);
    EXPECT_TRUE(reply.json.ends_with("\"notes\":[],\"last_run\":null}"));
    // For the other two commands it is enough that a body is registered; the tests above cover
    // their answers.
    EXPECT_TRUE(dispatcher.has_body<commands::GetRunPreviewLight>());
    EXPECT_TRUE(dispatcher.has_body<commands::OpenOutputFolder>());
}

}  // namespace
}  // namespace vellumtrack::app

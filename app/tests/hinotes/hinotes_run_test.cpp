/*
 * Runs the HiNotes pipeline against a scripted site, a fake clock and a ledger in a temporary
 * folder, then checks the summary, the ledger's states and the calls the page received. A test
 * sets up settings_ and site_ first and writes the settings file before the run, because the run
 * reads its settings from the config folder. Two hooks act while it runs: site_.on_call can answer
 * or alter a page call, and pacing_.on_sleep fires at the waits, so events in time need no real
 * delay. Runs, previews and sign-in checks share one run slot in state_, which has to be free
 * again once they end.
 */
#include "hinotes_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_hinotes_site.hpp"
#include "memory_key_store.hpp"
#include "note_run.hpp"
#include "pipeline_fakes.hpp"
#include "settings_json.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::NoteState;
using core::testing::put;
using core::testing::TempFolder;
using testing::FakeHinotesSite;
using testing::FakePacing;
using testing::Json;
namespace protocol = hinotes_protocol;
using protocol::Phase;

// GoogleTest builds a new fixture for each test, so the folder, the ledger, the site and the fake
// clock start afresh and nothing carries over between tests. Several runs inside one test do share
// them, which is how the tests look at what a second run finds.
class HinotesRun : public ::testing::Test {
  protected:
    // The site lists the newer n_2 first, while runs work from the oldest, so n_1 comes before n_2
    // in the results. Both notes start with the recording's file name as label and title.
    HinotesRun() : site_(pacing_) {
        auto state = create_app_state(temp_ / "data", std::make_unique<testing::MemoryKeyStore>());
        EXPECT_TRUE(state.ok());
        state_ = std::move(state).value();
        fs::create_directories(temp_ / "config");
        fs::create_directories(temp_ / "Downloads");
        settings_.output_root = (temp_ / "out").string();
        // No wait before the list is read; the test of the wait sets its own minutes.
        settings_.wait_minutes = 0;
        settings_.hinotes_summary = {"通常会議", "日本語", "GPT-5"};
        site_.downloads = temp_ / "Downloads";
        site_.notes = {{"n_2", "20250331-180000-Rec02.hda", "20250331-180000-Rec02.hda"},
                       {"n_1", "20250330-150000-Rec01.hda", "20250330-150000-Rec01.hda"}};
        for (auto& note : site_.notes) {
            note.export_text = "text of " + note.id + "\n";
            note.export_name = "会議 " + note.id + ".txt";
        }
        // HiNotes finishes a summary a while after it was started.
        pacing_.on_sleep = [this] {
            // Each sleep counts as one poll for a note that is generating. The count goes 1, 2, up
            // to 6, and the sixth sleep turns the note to summarized because 6 > 5. A test that
            // sets its own on_sleep replaces this hook, and its notes would then stay generating.
            for (auto& note : site_.notes) {
                if (note.phase == Phase::NoteGenerating && ++generating_polls_[note.id] > 5) {
                    note.phase = Phase::NoteSummarized;
                }
            }
        };
    }

    // The settings writer appends members without the braces around them, so the object is opened
    // and closed here. Call this after the last change to settings_; a later change stays in
    // memory and the run does not see it.
    void write_settings() {
        std::string json = "{";
        core::write_app_settings_json(settings_, json);
        put(temp_ / "config" / "settings.json", json + "}");
    }

    // Each call builds a new bundle over the same state, site and clock, so a second run in a test
    // goes on from what the first one left.
    HinotesServices services() {
        return HinotesServices{
            *state_, site_, pacing_, temp_ / "config", "https://hinotes.example/", DriverTimings{}};
    }

    // Holds the ledger's lock for the length of the call. Tests that already hold the lock read
    // the note through their own guard instead.
    NoteState note_state(const std::string& id) {
        auto ledger = state_->ledger.lock();
        EXPECT_TRUE(ledger.ok());
        return core::testing::read_note(**ledger, id).state;
    }

    // Reports whether some operation holds the run slot, shown to the user or not. A lock that
    // cannot be taken gives false.
    bool slot_busy() {
        auto run = state_->run.lock();
        return run && (*run)->busy;
    }

    TempFolder temp_;
    std::unique_ptr<AppState> state_;
    core::AppSettings settings_;
    // Has to stay declared before site_, which is handed this object in the constructor: members
    // are built in the order of their declaration.
    FakePacing pacing_;
    FakeHinotesSite site_;
    // Sleeps seen so far while each note was generating, by note id.
    std::map<std::string, int> generating_polls_;
};

TEST_F(HinotesRun, GeneratesAndExportsEveryNoteIntoTheOutputFolder) {
    // The limit of one is set on purpose beside the unlimited flag: two processed notes show that
    // the flag overrides the number.
    settings_.max_notes_per_run = 1;
    settings_.max_notes_per_run_unlimited = true;
    write_settings();
    // An older file already has the name of n_1's export, so the new download has to take another
    // name. The text compared below tells which of the two files was picked up.
    put(temp_ / "Downloads" / "会議 n_1.txt", "exported by hand before");
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    // Compared as whole text, so the order of the members, the empty lists and the null are part
    // of what is checked, as is n_1 coming before n_2.
    EXPECT_EQ(answer_text(hinotes_run_summary_answer(*summary)),
              "{\"processed\":[{\"note_id\":\"n_1\",\"outcome\":\"exported\",\"detail\":\"" +
                  (temp_ / "out").string() +
                  "\"},{\"note_id\":\"n_2\",\"outcome\":\"exported\","
                  "\"detail\":\"" +
                  (temp_ / "out").string() +
                  "\"}],\"skipped_already_done\":[],\"skipped_stopped\":[],\"aborted_reason\":"
                  "null,\"stopped\":false,\"unprocessed_notes\":0,\"unopened\":[]}");
    EXPECT_EQ(note_state("n_1"), NoteState::Exported);
    // The Downloads folder's copy number is no part of the note's name.
    EXPECT_EQ(core::testing::slurp(temp_ / "out" / "20250330_会議 n_1.txt"), "text of n_1\n");
    // One click for each note: neither summary was started twice.
    EXPECT_EQ(site_.count<protocol::ClickGenerateButton>(), 2u);
    EXPECT_FALSE(slot_busy());
}

// A note whose page shows nothing from the start holds up none of the others: they are exported
// in the same run, the run names it, and the next run takes it up once its page shows.
TEST_F(HinotesRun, ANoteWhosePageDoesNotShowIsNamedAndTheOthersAreExported) {
    write_settings();
    // Placed between n_2 and n_1, so a listing that gave up at the first page it could not read
    // would miss n_1.
    site_.notes.insert(site_.notes.begin() + 1,
                       {"n_9", "20250331-120000-Broken.hda", "", Phase::NoteUiMismatch});
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(summary->processed.size(), 2u);
    for (const core::NoteOutcome& outcome : summary->processed) {
        EXPECT_EQ(outcome.outcome, core::NoteOutcomeKind::Succeeded) << outcome.detail;
    }
    EXPECT_FALSE(summary->aborted_reason.has_value());
    // The note that did not open has no outcome among the processed ones, yet it counts as left
    // over.
    EXPECT_EQ(summary->unprocessed_notes, 1u);
    const Json json = Json::parse(answer_text(hinotes_run_summary_answer(*summary)));
    EXPECT_EQ(json["unopened"], Json::array({"20250331-120000-Broken.hda"}));
    EXPECT_EQ(note_state("n_1"), NoteState::Exported);
    EXPECT_EQ(note_state("n_2"), NoteState::Exported);

    // With a title and a usable phase the page now opens. The other two notes are exported by this
    // time, so n_9 is the only work of the second run.
    site_.note("n_9").title = "20250331-120000-Broken.hda";
    site_.note("n_9").phase = Phase::NoteUnsummarized;
    summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(summary->processed.size(), 1u);
    EXPECT_EQ(summary->processed[0].note_id, "n_9");
    EXPECT_TRUE(summary->unopened.empty());
    EXPECT_EQ(note_state("n_9"), NoteState::Exported);
}

// A note that failed on its own earlier in the run is left for the next one as much as the note a
// lost sign-in met: what is left is counted in the ledger, not among the notes after the end.
TEST_F(HinotesRun, TheNotesLeftAreTheLedgersUnfinishedOnes) {
    write_settings();
    // The newest recording goes to the front of the list, which makes it the last one the run
    // works on.
    site_.notes.insert(site_.notes.begin(),
                       {"n_3", "20250401-090000-Rec03.hda", "20250401-090000-Rec03.hda"});
    // The fixture gave export texts to its own two notes only, so they are set again with n_3
    // included.
    for (auto& note : site_.notes) {
        note.export_text = "text of " + note.id + "\n";
        note.export_name = "会議 " + note.id + ".txt";
    }
    site_.on_call =
        [this](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation != protocol::ClickGenerateButton::name) {
            return std::nullopt;
        }
        // Work goes from the oldest note on: n_1 fails at its own button, n_2 is exported, and n_3
        // meets the lost sign-in. The site's current path tells which note the click belongs to.
        if (site_.path == "/note/n_1") {
            return core::err(BridgeError{BridgeError::Kind::Script, "生成ボタンがありません"});
        }
        if (site_.path == "/note/n_3") {
            // The click itself is still answered by the site, since the hook returns nothing; the
            // lost sign-in shows in what the page says afterwards.
            site_.signed_in = false;
        }
        return std::nullopt;
    };
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->aborted_reason, std::string(core::kLoginLostAbortReason));
    // These are n_1, failed, and n_2, exported. The note that met the lost sign-in gets no
    // outcome.
    ASSERT_EQ(summary->processed.size(), 2u);
    EXPECT_EQ(summary->processed[0].outcome, core::NoteOutcomeKind::Failed);
    EXPECT_EQ(note_state("n_1"), NoteState::RetryPending);
    EXPECT_EQ(note_state("n_2"), NoteState::Exported);
    // Three notes were listed and one is exported, which leaves n_1, waiting to retry, and n_3.
    EXPECT_EQ(summary->unprocessed_notes, 2u);
}

// The user closes the HiNotes window while a note's summary is awaited: the run ends saying so,
// no note pays, and the window is not opened again, not even to look for a note the ledger knew.
TEST_F(HinotesRun, AWindowClosedDuringTheRunEndsItWithThatReason) {
    write_settings();
    {
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        // Entered before the run, so that there is a known note the run could be tempted to open a
        // window for.
        ASSERT_TRUE((*ledger)->upsert_detected("n_1", "20250330-150000-Rec01.hda", 1).ok());
    }
    site_.on_call =
        [this](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ProbeGenerationComplete::name) {
            // The window goes away at the first look for a finished summary, after generation was
            // started; from there on the site behaves as one without a window.
            site_.window = false;
        }
        return std::nullopt;
    };
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->aborted_reason, std::string(core::kWindowClosedAbortReason));
    EXPECT_TRUE(summary->processed.empty());
    auto ledger = state_->ledger.lock();
    ASSERT_TRUE(ledger.ok());
    const core::NoteRecord n1 = core::testing::read_note(**ledger, "n_1");
    // The count of attempts stays at 0 although the reason is kept on the note as its last error.
    EXPECT_EQ(n1.attempt_count, 0u);
    EXPECT_EQ(n1.last_error, "HiNotesウィンドウが開かれていません");
    // Requests to open the window are recorded here, so an empty list means that none was made.
    EXPECT_TRUE(site_.ensure_calls.empty());
    // The one click belongs to n_1; n_2 was not started once the window had gone.
    EXPECT_EQ(site_.count<protocol::ClickGenerateButton>(), 1u);
}

// A stop during the wait ends the wait within a step, and the listing hears it too: nothing of
// the page is read.
TEST_F(HinotesRun, AStopDuringTheWaitEndsTheRunBeforeTheList) {
    settings_.wait_minutes = 3;
    write_settings();
    std::vector<std::string> stages;
    std::vector<std::optional<std::uint64_t>> wait_ends;
    // Samples the run's progress at each sleep, as the dashboard would read it while the wait goes
    // on.
    pacing_.on_sleep = [&] {
        if (auto run = state_->run.lock()) {
            stages.push_back((*run)->current_stage.value_or("-") +
                             ((*run)->is_running ? "/shown" : "/hidden"));
            wait_ends.push_back((*run)->wait_until_ms);
        }
        // The stop is asked for at the tenth sleep, and exactly ten samples are expected below, so
        // an eleventh step of the wait would fail the test.
        if (pacing_.sleeps == 10) {
            ASSERT_TRUE(request_stop(state_->run).ok());
        }
    };
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_TRUE(summary->stopped);
    EXPECT_TRUE(summary->processed.empty());
    // Nothing was listed and the ledger holds no notes, so none counts as left over.
    EXPECT_EQ(summary->unprocessed_notes, 0u);
    ASSERT_EQ(stages.size(), 10u);
    EXPECT_EQ(stages.front(), "hinotes-wait/shown");
    EXPECT_EQ(stages.back(), "hinotes-wait/shown");
    // Announced when the wait began: three minutes of one-second steps from the start.
    EXPECT_EQ(wait_ends.front(), 1'700'000'000'000ULL + 180'000);
    // The end is set once and does not move as the steps pass, so a display can count down to it.
    EXPECT_EQ(wait_ends.back(), wait_ends.front());
    EXPECT_TRUE(site_.calls.empty());
    EXPECT_FALSE(slot_busy());
}

// HiNotes down from the start: the run's progress says within moments that it waits for HiNotes,
// not only once the run gives up minutes later.
TEST_F(HinotesRun, ASiteThatRefusesShowsInTheRunsProgressAtOnce) {
    settings_.wait_minutes = 0;
    write_settings();
    // The load fails and each call answers that the contract script is absent, so no call of this
    // run gets a usable answer.
    site_.failed_load = "接続が拒否されました";
    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        return core::err(
            BridgeError{BridgeError::Kind::Script, "契約スクリプトが注入されていない"});
    };
    std::optional<std::chrono::milliseconds> shown_at;
    pacing_.on_sleep = [&] {
        // Keeps the first sighting only. The time is that of the fake clock, which moves on as the
        // run sleeps.
        if (auto run = state_->run.lock(); run && (*run)->waiting_for_service && !shown_at) {
            shown_at = pacing_.elapsed;
        }
    };
    (void)run_hinotes_pipeline(services());
    // How the run ends is left aside here; only the moment at which the progress first told of the
    // waiting matters.
    ASSERT_TRUE(shown_at.has_value());
    EXPECT_LE(*shown_at, 1s);
    EXPECT_FALSE(slot_busy());
}

// A lived-in account: months of notes the ledger has done, which HiNotes lists by their titles
// since their summaries were synchronised, and a few new ones. Only the new rows are opened to
// learn their note ids.
TEST_F(HinotesRun, ADailyRunOpensOnlyTheNewRows) {
    settings_.max_notes_per_run_unlimited = true;
    write_settings();
    site_.notes.clear();
    {
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        // Counts down because the site lists the newest first. Notes 60 to 58 are new and listed
        // by file name; 57 to 1 are done and listed by title, while the ledger still has them
        // under their file names. A listing that matched labels alone would therefore take the
        // done ones for new.
        for (int i = 60; i >= 1; --i) {
            const std::string id = "n_" + std::to_string(i);
            const std::string label = "202501" + std::to_string(10 + i % 20) + "-1000" +
                                      std::to_string(10 + i) + "-Rec.hda";
            if (i <= 57) {
                core::testing::seed_note(**ledger, id, label, NoteState::Completed, 5);
                site_.notes.push_back({id, "会議 " + id, "会議 " + id});
            } else {
                site_.notes.push_back({id, label, label});
            }
        }
    }
    // Fewer rows than the 60 notes, so the list does not fit on one page.
    site_.list_page = 16;
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->processed.size(), 3u);
    // One click for each of the three new rows; the 57 done ones are recognised without being
    // opened.
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 3u);
}

// A backlog beyond the run's limit: the first run enters every listed note in the ledger, so that
// later runs open no row of it again, and each run works on the oldest notes left.
TEST_F(HinotesRun, ABacklogIsListedOnceWhateverTheLimit) {
    settings_.max_notes_per_run = 2;
    write_settings();
    site_.notes.clear();
    // The first entry, n_10, is the newest and n_1 the oldest, so with a limit of two the first
    // run takes n_1 and n_2.
    for (int i = 10; i >= 1; --i) {
        const std::string label = "2025010" + std::to_string(i - 1) + "-090000-Rec.hda";
        site_.notes.push_back({"n_" + std::to_string(i), label, label});
    }
    site_.list_page = 4;
    std::vector<std::size_t> openings;
    std::vector<std::vector<std::string>> worked_on;
    for (int run = 0; run < 3; ++run) {
        // The site counts clicks over its whole life, so the difference gives the openings of this
        // run alone.
        const std::size_t clicks_before = site_.count<protocol::ClickNoteListRow>();
        auto summary = run_hinotes_pipeline(services());
        ASSERT_TRUE(summary.ok()) << summary.error();
        openings.push_back(site_.count<protocol::ClickNoteListRow>() - clicks_before);
        worked_on.emplace_back();
        for (const auto& outcome : summary->processed) {
            worked_on.back().push_back(outcome.note_id);
            // Its summary synchronised, HiNotes lists the note by its title.
            site_.note(outcome.note_id).label = "会議 " + outcome.note_id;
        }
    }
    // The first run opens all ten rows although it works on two notes. Later runs open none, even
    // though the notes already worked on are now listed under other labels.
    EXPECT_EQ(openings, (std::vector<std::size_t>{10, 0, 0}));
    EXPECT_EQ(worked_on, (std::vector<std::vector<std::string>>{
                             {"n_1", "n_2"}, {"n_3", "n_4"}, {"n_5", "n_6"}}));
    // Three runs of two notes reach n_6; the newest note has been entered in the ledger but not
    // worked on.
    EXPECT_EQ(note_state("n_10"), NoteState::Detected);
}

// Recordings deleted in HiNotes and uploaded again, after a note that was done and after one
// waiting to retry: each new note is exported once; the old id, which no longer opens, is not
// retried and uses no attempt.
TEST_F(HinotesRun, ARecordingUploadedAgainIsWorkedOnOnce) {
    settings_.max_notes_per_run_unlimited = true;
    write_settings();
    // Index 1 is n_1 and index 0 is n_2. The labels are taken before the ids below change, so that
    // the ledger's old entries and the new notes share them.
    const std::string done_label = site_.notes[1].label;
    const std::string retry_label = site_.notes[0].label;
    {
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        core::testing::seed_note(**ledger, "n_1", done_label, NoteState::Completed, 5);
        core::testing::seed_note(**ledger, "n_2", retry_label, NoteState::RetryPending, 5,
                                 NoteState::HinotesGenerating);
    }
    // The rows keep their labels and get new ids. The ledger still knows those labels as n_1 and
    // n_2, ids that no note on the site has any more, so matching by label alone would hide the
    // new uploads.
    site_.notes[0].id = "n_4";
    site_.notes[1].id = "n_3";
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(summary->processed.size(), 2u);
    // n_3 has the older recording's label, so it is worked on before n_4.
    EXPECT_EQ(summary->processed[0].note_id, "n_3");
    EXPECT_EQ(summary->processed[1].note_id, "n_4");
    for (const auto& outcome : summary->processed) {
        EXPECT_EQ(outcome.outcome, core::NoteOutcomeKind::Succeeded) << outcome.detail;
    }
    {
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        const auto old = core::testing::read_note(**ledger, "n_2");
        // Stopped and not waiting to retry, so the next run does not take the vanished note up
        // again.
        EXPECT_EQ(old.state, NoteState::Stopped);
        EXPECT_EQ(old.attempt_count, 1u);
        EXPECT_EQ(old.last_error, std::string(core::kVanishedNoteMessage));
        EXPECT_EQ(core::testing::read_note(**ledger, "n_1").state, NoteState::Completed);
    }
    summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_TRUE(summary->processed.empty());
    // Counted over both runs: one confirmed export for n_3 and one for n_4, and none added by the
    // second run.
    EXPECT_EQ(site_.confirm_clicks, 2);
}

// The run's stop is heard while HiNotes is listed: the listing ends within about a second and
// the run ends stopped, no note touched.
TEST_F(HinotesRun, AStopWhileListingEndsTheRunStopped) {
    write_settings();
    // The stop below comes from a sleep that follows the first row click, so the page has to keep
    // the run waiting at that point.
    site_.lingering_probes = 5;
    std::optional<std::chrono::milliseconds> stopped_at;
    pacing_.on_sleep = [&] {
        // Fires once, at the first sleep after a row was opened; the recorded time also keeps
        // later sleeps from asking for a stop again.
        if (!stopped_at && site_.count<protocol::ClickNoteListRow>() > 0) {
            ASSERT_TRUE(request_stop(state_->run).ok());
            stopped_at = pacing_.elapsed;
        }
    };
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_TRUE(summary->stopped);
    EXPECT_TRUE(summary->processed.empty());
    ASSERT_TRUE(stopped_at.has_value());
    EXPECT_LE(pacing_.elapsed - *stopped_at, 1s);
    // The second row was not opened, so the stop was heard between two rows and not at the end of
    // the list.
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 1u);
    EXPECT_EQ(site_.count<protocol::ClickGenerateButton>(), 0u);
    EXPECT_FALSE(slot_busy());
}

// The page goes back to the note list only once the exported note is recorded: a crash while
// that page loads costs no second export.
TEST_F(HinotesRun, TheExportIsRecordedBeforeThePageGoesBackToTheList) {
    write_settings();
    // Leaves n_2 alone, so a single return to the list is expected after a single export.
    site_.notes.resize(1);
    // The ledger as another reader sees it while the run holds its lock.
    auto reader = core::open_ledger((temp_ / "data" / std::string(kLedgerFileName)).string());
    ASSERT_TRUE(reader.ok());
    std::vector<NoteState> at_return;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        // Going to the list before the export does not count. A confirmed export is what marks the
        // later visit as the return this test is about.
        if (call.operation == protocol::NavigateTo::name &&
            call.args == Json{{"address", "https://hinotes.example/note"}} &&
            site_.confirm_clicks > 0) {
            at_return.push_back(core::testing::read_note(*reader, "n_2").state);
        }
        return std::nullopt;
    };
    auto summary = run_hinotes_pipeline(services());
    ASSERT_TRUE(summary.ok()) << summary.error();
    // Comparing the whole vector checks two things: the return happened exactly once, and the
    // other reader already saw the note as exported at that moment.
    EXPECT_EQ(at_return, std::vector<NoteState>{NoteState::Exported});
}

// The slot is taken here as another operation would take it and is not given back, so each entry
// point below meets it busy. Each has to refuse without releasing it or changing its stage.
TEST_F(HinotesRun, RefusalsLeaveTheRunningOperationAlone) {
    write_settings();
    ASSERT_TRUE(begin_run(state_->run, kStageResummarize, false).ok());
    auto busy = run_hinotes_pipeline(services());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "すでに処理を実行中です");
    // The refusal comes before any waiting.
    EXPECT_EQ(pacing_.sleeps, 0);
    EXPECT_TRUE(slot_busy());
    auto preview = preview_hinotes_blocking(services());
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error(), "すでに処理を実行中です");
    // The sign-in check has no error to return, so a busy slot reads as not knowing.
    EXPECT_EQ(detect_login_blocking(services()), "unknown");
    auto run = state_->run.lock();
    ASSERT_TRUE(run.ok());
    EXPECT_EQ((*run)->current_stage, "resummarize");
}

TEST_F(HinotesRun, FailuresBeforeAndAroundTheRun) {
    put(temp_ / "config" / "settings.json", "{ not json");
    auto unreadable = run_hinotes_pipeline(services());
    ASSERT_FALSE(unreadable.ok());
    // Only the beginning is compared, since the reason that follows depends on the JSON parser.
    EXPECT_TRUE(unreadable.error().starts_with("設定ファイルの形式が不正です: "))
        << unreadable.error();

    write_settings();
    // An exception that leaves the scope while the guard is alive poisons the ledger's lock. Later
    // attempts to take it fail, which is what the run has to report.
    try {
        auto held = state_->ledger.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    auto poisoned = run_hinotes_pipeline(services());
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "処理履歴データベースのロックに失敗しました");
    // The slot is free although the run failed, so a later run is not refused as busy.
    EXPECT_FALSE(slot_busy());
}

// An exception thrown inside a page call comes back as an error with a fixed beginning and the
// exception's own text. The slot is released on this path as well, or later runs would be refused.
TEST_F(HinotesRun, AnEscapedFailureIsTheRunsOwnText) {
    write_settings();
    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        throw std::runtime_error("page gone");
    };
    auto failed = run_hinotes_processing_task(services());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "処理の実行に失敗しました: page gone");
    EXPECT_FALSE(slot_busy());
}

// A page that is not recognised gives unknown and not logged-out: only the sign-in page itself
// counts as proof that nobody is signed in.
TEST(LoginState, FollowsThePagePhase) {
    const std::pair<Phase, const char*> cases[] = {
        {Phase::Home, "logged-in"},           {Phase::NoteList, "logged-in"},
        {Phase::ExportDialog, "logged-in"},   {Phase::NoteGenerating, "logged-in"},
        {Phase::NoteSummarized, "logged-in"}, {Phase::NoteUnsummarized, "logged-in"},
        {Phase::Login, "logged-out"},         {Phase::NoteUiMismatch, "unknown"},
        {Phase::Unknown, "unknown"},
    };
    for (const auto& [phase, state] : cases) {
        EXPECT_EQ(login_state_for_phase(phase), state) << protocol::phase_text(phase);
    }
}

TEST_F(HinotesRun, TheSignInCheckHoldsTheSlotHiddenAndAnswersUnknownWhenUnsure) {
    std::optional<std::string> stage_seen;
    // Starts as true, so that the false expected below can only come from the hook.
    bool shown = true;
    // The slot is looked at from inside a page call because it is free again by the time the check
    // returns.
    site_.on_call =
        [&](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        auto run = state_->run.lock();
        stage_seen = (*run)->current_stage;
        shown = (*run)->is_running;
        return std::nullopt;
    };
    EXPECT_EQ(detect_login_blocking(services()), "logged-in");
    EXPECT_EQ(stage_seen, "detect-login");
    EXPECT_FALSE(shown);
    EXPECT_FALSE(slot_busy());

    site_.signed_in = false;
    EXPECT_EQ(detect_login_blocking(services()), "logged-out");

    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        return core::err(BridgeError{BridgeError::Kind::Timeout, ""});
    };
    EXPECT_EQ(detect_login_blocking(services()), "unknown");

    // A phase the contract never answers, such as one spelt otherwise, tells nothing.
    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        return Json{{"phase", "Login"}};
    };
    EXPECT_EQ(detect_login_blocking(services()), "unknown");

    // With the hook removed and the earlier calls cleared, an empty list shows that the check asks
    // the page nothing when there is no window.
    site_.on_call = nullptr;
    site_.window = false;
    site_.calls.clear();
    EXPECT_EQ(detect_login_blocking(services()), "unknown");
    EXPECT_TRUE(site_.calls.empty());
}

// The preview needs no settings file; this test writes none.
TEST_F(HinotesRun, ThePreviewRegistersTheNotesAndReadsTheTemplates) {
    auto preview = preview_hinotes_blocking(services());
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(
        answer_text(run_preview_hinotes_answer(*preview)),
        "{\"hinotes_eligible_count\":2,\"current_template_labels\":[\"通常会議\",\"営業商談\"]}");
    // The notes it counts are entered in the ledger, so the preview leaves a lasting trace.
    EXPECT_EQ(note_state("n_2"), NoteState::Detected);
    EXPECT_FALSE(slot_busy());

    // The labels are optional: a page that cannot give them leaves the list empty.
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ReadTemplateLabels::name) {
            // The number makes the whole answer unreadable, so the good label beside it is dropped
            // too and the list comes out empty.
            return Json{{"labels", Json::array({"通常会議", 3})}};
        }
        return std::nullopt;
    };
    auto odd = preview_hinotes_blocking(services());
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_TRUE(odd->template_labels.empty());
    // The same two notes are found again and still count as two; the earlier preview neither
    // doubled them nor used them up.
    EXPECT_EQ(odd->eligible_count, 2u);
}

TEST_F(HinotesRun, ClosingWaitsUntilTheWindowIsGone) {
    EXPECT_TRUE(close_hinotes_window(services()).ok());
    EXPECT_FALSE(site_.window);

    EXPECT_TRUE(close_hinotes_window(services()).ok());  // none: nothing to do
    // Still one request after two calls: the second found no window and sent none.
    EXPECT_EQ(site_.close_requests, 1);

    site_.window = true;
    // The site takes the request but its window stays, so the call has to wait on the fake clock
    // until it gives up.
    site_.close_takes_effect = false;
    auto stays = close_hinotes_window(services());
    ASSERT_FALSE(stays.ok());
    EXPECT_EQ(stays.error(), "HiNotesウィンドウのクローズ完了を確認できませんでした");
    EXPECT_GE(pacing_.elapsed, 10s);

    // An error from the close request itself is passed on word for word, unlike the message for a
    // window that stays.
    site_.close_error = "ウィンドウ hinotes は閉じられています";
    auto refused = close_hinotes_window(services());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "ウィンドウ hinotes は閉じられています");
}

TEST(ManualRunNotice, TitleFollowsTheExactOutcome) {
    EXPECT_EQ(manual_run_notification_title("completed"), "Vellumtrack — 実行が完了しました");
    EXPECT_EQ(manual_run_notification_title("stopped"), "Vellumtrack — 実行を中断しました");
    EXPECT_EQ(manual_run_notification_title("failed"), "Vellumtrack — 実行に失敗しました");
    // The comparison is by exact spelling: a capital letter is enough to lose the completed title
    // and get the one for failure.
    EXPECT_EQ(manual_run_notification_title("Completed"), "Vellumtrack — 実行に失敗しました");
}

TEST_F(HinotesRun, CommandsAnswerThroughTheDispatcher) {
    write_settings();
    // Runs each task on the spot in place of handing it to a thread, so a reply is there as soon
    // as dispatch returns.
    CommandDispatcher dispatcher([](std::function<void()> task) { task(); });
    std::vector<std::pair<std::string, std::string>> notices;
    auto shared = std::make_shared<const HinotesServices>(services());
    register_hinotes_run_commands(dispatcher, shared,
                                  [&](const std::string& title, const std::string& body) {
                                      notices.emplace_back(title, body);
                                  });
    // Sends one command and returns its reply. The responder writes into a local variable, which
    // works because the dispatcher above finishes the task before dispatch returns.
    const auto call = [&](std::string_view name, const Json& payload) {
        CommandReply reply;
        Responder responder([&](CommandReply answer) { reply = std::move(answer); });
        EXPECT_TRUE(dispatcher.dispatch(name, payload, responder)) << name;
        return reply;
    };

    // The run's end: its notice, kept in the ledger for a dashboard that did not see it, and
    // answered to the page that did.
    auto notice =
        call("notify_manual_run_finished", {{"outcome", "stopped"},
                                            {"detail", "3 件"},
                                            {"line", "停止指示により中断しました（3 件）"},
                                            {"attention", true},
                                            {"failed", 1}});
    EXPECT_TRUE(notice.resolved);
    // The line becomes the text and the attention flag gives the kind "warn"; the detail goes to
    // the notice only and is not in this answer.
    EXPECT_EQ(notice.json,
              R"({"outcome":"stopped","text":"停止指示により中断しました（3 件）","kind":"warn",)"
              R"("failed":1})");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Vellumtrack — 実行を中断しました");
    EXPECT_EQ(notices[0].second, "3 件");
    // The guard lives only inside this block, so the ledger is free again for the commands called
    // further down.
    if (auto ledger = state_->ledger.lock()) {
        const auto last = (*ledger)->last_run();
        ASSERT_TRUE(last.ok() && last->has_value());
        EXPECT_EQ((*last)->result, core::RunResult::Stopped);
        EXPECT_EQ((*last)->line, "停止指示により中断しました（3 件）");
        EXPECT_TRUE((*last)->attention);
    }

    site_.window = false;
    EXPECT_EQ(call("open_hinotes", {{"forceVisible", true}}).json, "null");
    EXPECT_EQ(call("open_hinotes", {{"forceVisible", nullptr}}).json, "null");
    // The first call passes true on; a null flag is accepted and counts as false.
    EXPECT_EQ(site_.ensure_calls, (std::vector<bool>{true, false}));
    site_.ensure_error = "HiNotes URL の解析に失敗";
    auto bad = call("open_hinotes", Json::object());
    EXPECT_FALSE(bad.resolved);
    // An error is answered as JSON text too, hence the quotes within the string.
    EXPECT_EQ(bad.json, "\"HiNotes URL の解析に失敗\"");

    // Without a window this check would answer unknown, so the answer also shows that the open
    // command brought back the window removed above.
    EXPECT_EQ(call("detect_login_state", Json::object()).json, "\"logged-in\"");
    auto run = call("run_hinotes_processing", Json::object());
    EXPECT_TRUE(run.resolved) << run.json;
    // Only the presence of the member is checked; the exact text of a summary is covered by the
    // first test of this fixture.
    EXPECT_NE(run.json.find("\"unprocessed_notes\":"), std::string::npos);
    EXPECT_EQ(call("close_hinotes", Json::object()).json, "null");
}

}  // namespace
}  // namespace vellumtrack::app

/*
 * Drives run_scheduled from a settings file to its three visible results: the ledger row, the
 * desktop notification and the stages that were called. The fixture supplies the ports as lambdas
 * over its own members, so a test scripts a run by changing a member and then calling run(). The
 * ledger is a real one in a temporary folder, while the stages, the lock state and the clock are
 * scripted. Tables that expect a row call fresh_ledger() before each case, because rows,
 * notifications and clock readings would otherwise carry over.
 */
#include "scheduled_run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "memory_key_store.hpp"
#include "settings_json.hpp"
#include "test_support.hpp"
#include "time_zone.hpp"

namespace vellumtrack::core {
// Rows read in failure messages.
static void PrintTo(const ScheduleRunRecord& row, std::ostream* out) {
    // An unset time prints as null, which keeps a missed run's row distinct from one with a time
    // of 0.
    const auto optional = [](const std::optional<std::int64_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    *out << "{" << row.scheduled_at_ms << ", " << optional(row.started_at_ms) << ", "
         << optional(row.finished_at_ms) << ", " << to_text(row.result) << ", "
         << row.detail.value_or("null") << "}";
}
}  // namespace vellumtrack::core

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::NoteOutcome;
using core::NoteOutcomeKind;
using core::ResummarizeRunSummary;
using core::ScheduleRunRecord;
using core::ScheduleRunResult;
using core::testing::put;
using core::testing::TempFolder;
using testing::instant;
using testing::utc_ms;

// The times a started run's row must hold. The first follows from the setting "07:30" and the date
// of the first clock reading; the other two are the second and third readings themselves.
const std::int64_t kToday0730 = utc_ms(2024, 5, 10, 7, 30);
const std::int64_t kStart = utc_ms(2024, 5, 10, 11, 0, 5);
const std::int64_t kFinish = utc_ms(2024, 5, 10, 11, 20, 0);

struct Notification {
    std::string title;
    std::string body;

    // Compares title and body, so a whole vector of notifications can be checked in one
    // expectation, its length included.
    bool operator==(const Notification&) const = default;
};

// Builds a re-summary result with notes named n1, n2 and so on. A failed note carries an error
// text with its own number and the others an output path, so {Succeeded, Failed, Succeeded} puts
// "エラー 2" in the summary, the text the failure message is then expected to quote.
ResummarizeRunSummary summary_of(std::vector<NoteOutcomeKind> outcomes, bool stopped) {
    ResummarizeRunSummary summary;
    int n = 0;
    for (const NoteOutcomeKind kind : outcomes) {
        ++n;
        summary.processed.push_back({"n" + std::to_string(n), kind,
                                     kind == NoteOutcomeKind::Failed
                                         ? "エラー " + std::to_string(n)
                                         : "/out/n" + std::to_string(n) + ".md"});
    }
    // Present in each summary built here, yet the cases without a failure still expect a completed
    // run and the plain message: a note skipped for this reason neither fails the run nor is
    // mentioned.
    summary.skipped_missing_output_dir = {"no-file"};
    summary.stopped = stopped;
    return summary;
}

class ScheduledRun : public ::testing::Test {
  protected:
    // The lambdas capture this and read the members when they are called, not when they are set
    // up. A test can therefore change hinotes_, resummary_, locked_ or clock_ afterwards without
    // installing the port again.
    void SetUp() override {
        fresh_ledger();
        fs::create_directories(temp_ / "config");
        settings_.schedule = {true, "07:30"};

        ports_.config_folder = temp_ / "config";
        ports_.run_hinotes = [this] {
            stages_.push_back("hinotes");
            return hinotes_;
        };
        ports_.run_resummarization = [this] {
            stages_.push_back("resummarize");
            return resummary_;
        };
        ports_.notify = [this](const std::string& title, const std::string& body) {
            notifications_.push_back({title, body});
        };
        ports_.session_locked = [this] { return locked_; };
        // The clock is read for today's set time, the start and the finish, in this order.
        ports_.now = [this] {
            // The last reading stays in the list and is given again for further calls, so clock_
            // must start with at least one value and never runs empty. The value is copied out
            // before the erase shifts the rest.
            const std::int64_t at = clock_.size() > 1 ? clock_.front() : clock_.back();
            if (clock_.size() > 1) {
                clock_.erase(clock_.begin());
            }
            return instant(at);
        };
    }

    // A new, empty ledger and nothing seen yet, for the next case of a table.
    void fresh_ledger() {
        // The counter gives a new folder name each time (data1, data2), because opening an
        // existing folder would bring back the rows of the case before.
        auto state = create_app_state(temp_ / ("data" + std::to_string(++ledgers_)),
                                      std::make_unique<testing::MemoryKeyStore>());
        ASSERT_TRUE(state.ok()) << state.error();
        state_ = std::move(state).value();
        stages_.clear();
        notifications_.clear();
        clock_ = {utc_ms(2024, 5, 10, 11, 0), kStart, kFinish};
    }

    // Writes settings_ to the file anew on each call, since run_scheduled gets its settings
    // through the config folder and not from the fixture. Changes to settings_ must be made before
    // this call.
    void run() {
        // The settings writer appends the members only, so the braces around them are added here.
        std::string json = "{";
        core::write_app_settings_json(settings_, json);
        put(temp_ / "config" / "settings.json", json + "}");
        run_scheduled(*state_, ports_);
    }

    // The guard is held until this function returns, so the ledger must not be locked by the
    // caller. Asking for 10 rows, more than a test expects, lets a duplicate row show up in the
    // comparison.
    std::vector<ScheduleRunRecord> rows() {
        auto ledger = state_->ledger.lock();
        EXPECT_TRUE(ledger.ok());
        auto rows = (*ledger)->recent_schedule_runs(10);
        EXPECT_TRUE(rows.ok());
        return rows ? *rows : std::vector<ScheduleRunRecord>{};
    }

    // One row of a run that started, its one notification, and its end kept for the dashboard.
    void expect_outcome(ScheduleRunResult result, const std::string& message) {
        EXPECT_EQ(rows(),
                  (std::vector<ScheduleRunRecord>{{kToday0730, kStart, kFinish, result, message}}));
        // The lock is limited to this block. rows() above has already released its own, so the
        // ledger is not locked twice at once.
        if (auto ledger = state_->ledger.lock()) {
            const auto last = (*ledger)->last_run();
            ASSERT_TRUE(last.ok() && last->has_value());
            EXPECT_EQ((*last)->finished_at_ms, kFinish);
            if (result == ScheduleRunResult::Completed) {
                // Only the opening of the line is compared; what follows the bracket is left open
                // here. For a failed run the line is not checked at all.
                EXPECT_TRUE((*last)->line.starts_with("実行が完了しました（")) << (*last)->line;
            }
        }
        // Any result but Completed gets the failure title. Missed runs do not come through this
        // helper: they have no start or finish and a title of their own.
        const char* title = result == ScheduleRunResult::Completed
                                ? "Vellumtrack — 定期実行が完了しました"
                                : "Vellumtrack — 定期実行に失敗しました";
        EXPECT_EQ(notifications_, (std::vector<Notification>{{title, message}}));
    }

    // Declared first, so the zone is in force before the other members are built and the object
    // outlives them all.
    testing::ScopedTimeZone zone_{"UTC0"};
    TempFolder temp_;
    // Declared after temp_, so the state with its open ledger is destroyed before the folder
    // object is.
    std::unique_ptr<AppState> state_;
    core::AppSettings settings_;
    ScheduledRunPorts ports_;
    // Started by hand at 11:00, hours after the set time.
    std::vector<std::int64_t> clock_;
    // By default both stages succeed with nothing processed and the session is unlocked, which
    // makes a run that ends as Completed. A test changes just the part it is about.
    core::Result<core::HinotesRunSummary, std::string> hinotes_ = core::HinotesRunSummary{};
    core::Result<ResummarizeRunSummary, std::string> resummary_ = ResummarizeRunSummary{};
    core::Result<bool, std::string> locked_ = false;
    std::vector<std::string> stages_;
    std::vector<Notification> notifications_;
    int ledgers_ = 0;
};

TEST_F(ScheduledRun, WithoutATimeForTodayItDoesNothing) {
    struct Case {
        const char* name;
        core::ScheduleSettings schedule;
    };
    // The last case is switched on and has a text, but 25 is no hour, so it yields no time and
    // counts the same as having none.
    const Case cases[] = {
        {"switched off", {false, "07:30"}},
        {"no time", {true, std::nullopt}},
        {"unreadable time", {true, "25:00"}},
    };
    for (const Case& item : cases) {
        // All cases share one ledger on purpose of the check itself: nothing may be left behind,
        // so a row or notice from an earlier case would fail the later ones too.
        settings_.schedule = item.schedule;
        run();
        EXPECT_TRUE(rows().empty()) << item.name;
        EXPECT_TRUE(notifications_.empty()) << item.name;
        EXPECT_TRUE(stages_.empty()) << item.name;
    }
    // Calls run_scheduled directly, because run() would replace the broken file with valid
    // settings.
    put(temp_ / "config" / "settings.json", "{not json");
    run_scheduled(*state_, ports_);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notifications_.empty());
}

// A day whose run cannot start gets its row and its notice all the same: a locked session, or a
// launch handed to the open program while another operation holds it.
TEST_F(ScheduledRun, ARunThatCannotStartRecordsAMissedRunAndSaysWhy) {
    struct Case {
        bool locked;
        bool busy;
        std::string reason;
    };
    // In the third case both obstacles hold, and the expected reason is the locked session, so the
    // lock takes precedence over the busy state.
    const Case cases[] = {
        {true, false, "セッションがロック中のため実行しませんでした"},
        {false, true, "すでに処理を実行中です"},
        {true, true, "セッションがロック中のため実行しませんでした"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.reason);
        fresh_ledger();
        locked_ = item.locked;
        // The lambda refers to the loop's item, so the port is set again for each case. SetUp does
        // not touch this port, and the other tests start their runs with it in its default state.
        ports_.run_in_progress = [&item] { return item.busy; };
        run();
        // Start and finish stay null because no stage began, but the set time is recorded. The row
        // holds the bare reason, while the notification puts "理由: " before it.
        EXPECT_EQ(rows(),
                  (std::vector<ScheduleRunRecord>{{kToday0730, std::nullopt, std::nullopt,
                                                   ScheduleRunResult::Missed, item.reason}}));
        EXPECT_EQ(notifications_,
                  (std::vector<Notification>{
                      {"Vellumtrack — 定期実行を実行できませんでした", "理由: " + item.reason}}));
        EXPECT_TRUE(stages_.empty());
    }
}

TEST_F(ScheduledRun, AnUnknownLockStateCountsAsUnlocked) {
    // An error is different from an answer of true: the run goes on, and the lock error appears in
    // neither the row nor the notification.
    locked_ = core::err(std::string("logind unreachable"));
    run();
    expect_outcome(ScheduleRunResult::Completed, "定期実行が完了しました");
}

TEST_F(ScheduledRun, AFailedOrStoppedHinotesStageSkipsTheResummary) {
    struct Case {
        core::Result<core::HinotesRunSummary, std::string> hinotes;
        std::string message;
    };
    // A stop is reported inside a successful result, as a flag, so it has to be checked apart from
    // the error case. Its message names the stage, whereas an error's text is passed on unchanged.
    core::HinotesRunSummary stopped;
    stopped.stopped = true;
    const Case cases[] = {
        {core::err(std::string("すでに処理を実行中です")), "すでに処理を実行中です"},
        {stopped, "HiNotes処理の段階で停止指示により中断しました"},
    };
    for (const Case& item : cases) {
        fresh_ledger();
        hinotes_ = item.hinotes;
        run();
        expect_outcome(ScheduleRunResult::Failed, item.message);
        // An exact comparison: "resummarize" in the list would mean the second stage ran after a
        // first one that did not finish.
        EXPECT_EQ(stages_, std::vector<std::string>{"hinotes"});
    }
}

TEST_F(ScheduledRun, TheResummaryDecidesTheOutcome) {
    using enum NoteOutcomeKind;
    struct Case {
        const char* name;
        core::Result<ResummarizeRunSummary, std::string> resummary;
        ScheduleRunResult result;
        std::string message;
    };
    // Traced from summary_of for {Succeeded, Failed, Succeeded}: three processed, one failed, and
    // the quoted error is that of the second note.
    const std::string failures = "再要約した 3 件中 1 件が失敗しました: エラー 2";
    // One failed note is enough to fail the run here, unlike in the first stage. When a stop and a
    // failure come together, the stop text leads and the failure text follows in brackets, so
    // neither is lost.
    const Case cases[] = {
        {"nothing to do", summary_of({}, false), ScheduleRunResult::Completed,
         "定期実行が完了しました"},
        {"all done", summary_of({Succeeded, Succeeded}, false), ScheduleRunResult::Completed,
         "定期実行が完了しました"},
        {"one failed", summary_of({Succeeded, Failed, Succeeded}, false), ScheduleRunResult::Failed,
         failures},
        {"stopped", summary_of({Succeeded}, true), ScheduleRunResult::Failed,
         "再要約の段階で停止指示により中断しました"},
        {"stopped after a failure", summary_of({Succeeded, Failed, Succeeded}, true),
         ScheduleRunResult::Failed, "再要約の段階で停止指示により中断しました（" + failures + "）"},
        {"error", core::err(std::string("OpenAI APIキーが設定されていません")),
         ScheduleRunResult::Failed, "OpenAI APIキーが設定されていません"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fresh_ledger();
        resummary_ = item.resummary;
        run();
        expect_outcome(item.result, item.message);
        EXPECT_EQ(stages_, (std::vector<std::string>{"hinotes", "resummarize"}));
    }
}

// A run cut short by a lost sign-in or an unwritable folder, or one in which every note failed,
// is a failed run with the reason (and the notes left) or the cause most notes met; the
// re-summary still gets its turn.
TEST_F(ScheduledRun, ACutShortOrWhollyFailedRunIsNoCompletedRun) {
    using enum NoteOutcomeKind;
    const std::string login_lost =
        "HiNotesへのログインが確認できないため、以降のノートの処理を中断しました";
    const std::string disk_full =
        "HiNotesの操作に失敗しました: エクスポートTXTの保存に失敗しました: No space left on device";
    // Fills the three fields the outcome depends on in these cases and leaves the rest of the
    // summary at its defaults.
    const auto hinotes_of = [](std::vector<NoteOutcome> processed,
                               std::optional<std::string> aborted,
                               std::vector<std::string> unopened = {}) {
        core::HinotesRunSummary summary;
        summary.processed = std::move(processed);
        summary.aborted_reason = std::move(aborted);
        summary.unopened = std::move(unopened);
        return summary;
    };
    // The summaries built here set no number of notes left, so the suffix added to an abort reason
    // reads 0.
    const std::string none_left = "（未処理のノート 0件）";
    // Of the four names the first three are listed, and the remaining one is given as a count,
    // "ほか1件".
    const std::string unopened =
        " 詳細画面を開けなかったノート 4件は次回の実行で再試行します: "
        "「b.hda」、「c.hda」、「d.hda」ほか1件";
    struct Case {
        const char* name;
        core::HinotesRunSummary hinotes;
        ResummarizeRunSummary resummary;
        ScheduleRunResult result;
        std::string message;
    };
    // The abort reason alone is the expected message: the failed note's own error and a failure
    // count are not added to it.
    ResummarizeRunSummary folder_gone;
    folder_gone.processed = {{"a", Failed, "再要約結果の保存に失敗しました: Not a directory"}};
    folder_gone.aborted_reason =
        "再要約の出力フォルダに書き込めないため、以降のノートの処理を中断"
        "しました: Not a directory";
    // In "every export failed" the two causes occur once each, and the message takes the first
    // note's. One successful export beside a failed one still gives a completed run. Rows that did
    // not open never fail a run; their text is appended to whichever message applies, after the
    // abort reason and its count if there is one.
    const Case cases[] = {
        {"sign-in lost",
         hinotes_of(
             {{"a", Succeeded, "/out"}, {"b", Failed, "HiNotesへのログインが確認できません"}},
             login_lost),
         summary_of({Succeeded}, false), ScheduleRunResult::Failed, login_lost + none_left},
        {"every export failed", hinotes_of({{"a", Failed, disk_full}, {"b", Failed, "x"}}, {}),
         summary_of({}, false), ScheduleRunResult::Failed, "2 件: " + disk_full},
        {"re-summary folder gone", hinotes_of({}, {}), folder_gone, ScheduleRunResult::Failed,
         *folder_gone.aborted_reason},
        {"some exports failed", hinotes_of({{"a", Failed, "x"}, {"b", Succeeded, "/out"}}, {}),
         summary_of({Succeeded}, false), ScheduleRunResult::Completed, "定期実行が完了しました"},
        {"rows whose note did not open",
         hinotes_of({{"a", Succeeded, "/out"}}, {}, {"b.hda", "c.hda", "d.hda", "e.hda"}),
         summary_of({Succeeded}, false), ScheduleRunResult::Completed,
         "定期実行が完了しました" + unopened},
        {"rows that did not open before a lost sign-in",
         hinotes_of({{"a", Failed, "HiNotesへのログインが確認できません"}}, login_lost,
                    {"b.hda", "c.hda", "d.hda", "e.hda"}),
         summary_of({}, false), ScheduleRunResult::Failed, login_lost + none_left + unopened},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fresh_ledger();
        hinotes_ = item.hinotes;
        resummary_ = item.resummary;
        run();
        expect_outcome(item.result, item.message);
        EXPECT_EQ(stages_, (std::vector<std::string>{"hinotes", "resummarize"}));
    }
}

TEST_F(ScheduledRun, AThrowingStageIsAFailedRun) {
    // The exception must end inside run_scheduled and become an ordinary failed outcome: the row
    // still gets its finish time, and the exception's text follows a fixed prefix.
    ports_.run_hinotes = []() -> core::Result<core::HinotesRunSummary, std::string> {
        throw std::runtime_error("boom");
    };
    run();
    expect_outcome(ScheduleRunResult::Failed, "処理の実行に失敗しました: boom");
}

TEST_F(ScheduledRun, RowAndNotificationDoNotDependOnEachOther) {
    // Throws after nothing has been added to notifications_, so the count at the end of the test
    // comes from the second run alone.
    ports_.notify = [](const std::string&, const std::string&) {
        throw std::runtime_error("no notification service");
    };
    run();
    ASSERT_EQ(rows().size(), 1u);

    // A poisoned ledger loses the row; the notification still goes out.
    ports_.notify = [this](const std::string& title, const std::string& body) {
        notifications_.push_back({title, body});
    };
    // The first run used up the readings down to kFinish. Without new ones, the second run would
    // see that one moment throughout.
    clock_ = {utc_ms(2024, 5, 10, 11, 0), kStart, kFinish};
    try {
        // The guard is destroyed while the exception unwinds this block, and that is what poisons
        // the lock. Releasing it normally would leave the ledger usable and the row would be
        // written.
        auto ledger = state_->ledger.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    run();
    EXPECT_EQ(notifications_.size(), 1u);
}

}  // namespace
}  // namespace vellumtrack::app

/*
 * Drives resummarize_notes against a real ledger in a temporary folder, with a scripted engine, a
 * settable clock, a stop flag and a progress recorder around it. A test prepares notes, queues the
 * engine's answers, runs, and then compares the returned summary with the note records and the
 * files on disk. The central question is who pays for a failure: the note, by an attempt, or
 * nobody, because the engine or a folder was out. Notes are taken up by the time of their last
 * change, so the times given while preparing them decide which answer goes to which note. The last
 * test covers the one-line text that sums up the failures of a scheduled run.
 */
#include "resummarize_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "failure_kind.hpp"
#include "pipeline_fakes.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;
using testing::expect_ok;
using testing::read_note;
using testing::seed_note;
using Strings = std::vector<std::string>;

// Everything one run needs. A test changes the fields between runs, and the ledger and the folder
// carry over, so a second run() sees what the first one left.
struct ResummaryBench {
    testing::TempFolder folder;
    // Opened inside folder, so it has to stay declared after it: members are initialised in the
    // order of declaration and destroyed in reverse, the ledger before its folder.
    ProcessingLedger ledger = testing::open_test_ledger(folder);
    testing::ScriptedResummaryClient client;
    testing::FixedClock clock;
    testing::StopFlag stop;
    testing::RecordingProgress progress;
    fs::path output_folder = folder / "md";
    // A note without a generated title goes by its recording name here, so note "a" is written as
    // "a.hda.md".
    std::string file_template = "{{会議タイトル}}";
    // The brackets around each placeholder make an empty replacement visible, as in "sys []". The
    // exported text fills both the transcript and the summary placeholder, so it appears twice in
    // the prompt.
    ResummaryTemplate prompt{"t1", "議事録", "sys [{{note_title}}]",
                             "body [{{transcript}}] [{{HiNotes要約}}] [{{ノートタイトル}}]"};
    std::string model = "gpt-test";

    // A note whose export "<id>.txt" holds "text of <id>", last changed at `at_ms`, in state
    // exported, resummarizing, or retry_pending after a failed re-summary.
    fs::path exported_note(const std::string& id, std::int64_t at_ms,
                           NoteState state = NoteState::Exported) {
        // The note starts one step before exported and is walked forward through the ledger's own
        // calls. Each write carries at_ms, because the last change decides the note's place in the
        // queue; a later stamp would move it back.
        seed_note(ledger, id, id + ".hda", NoteState::ExportPending, at_ms);
        const fs::path text = folder / (id + ".txt");
        testing::put(text, "text of " + id);
        expect_ok(ledger.set_note_column(id, NoteColumn::ExportTxtPath, text.string(), at_ms));
        expect_ok(ledger.advance_state(id, NoteState::Exported, at_ms));
        if (state != NoteState::Exported) {
            expect_ok(ledger.advance_state(id, NoteState::Resummarizing, at_ms));
        }
        // The failure is recorded while the note is in resummarizing, which is what makes
        // retry_from point there and keeps the note eligible for this run. It also leaves the note
        // with one attempt used.
        if (state == NoteState::RetryPending) {
            EXPECT_TRUE(ledger.record_failure(id, "earlier", ErrorCategory::ApiError, at_ms).ok());
        }
        // Returned so that a test can remove, replace or move the file behind the ledger's back.
        return text;
    }

    // Reads the fields at the moment of the call, so a changed output_folder takes effect on the
    // next run. Returns the ledger's error as it is; tests that expect one call this instead of
    // run_ok().
    LedgerResult<ResummarizeRunSummary> run() {
        return resummarize_notes(client, ledger, clock, output_folder, file_template, prompt, model,
                                 stop, progress);
    }

    // For runs in which the ledger must not fail. An error is reported with its message but does
    // not end the test: the caller gets an empty summary, and its own expectations then fail as
    // well.
    ResummarizeRunSummary run_ok() {
        auto summary = run();
        EXPECT_TRUE(summary.ok()) << (summary ? "" : ledger_error_message(summary.error()));
        return summary ? *summary : ResummarizeRunSummary{};
    }

    // What the ledger counts by SQL, which includes notes the run will skip because they have no
    // exported file.
    std::uint32_t eligible() {
        auto count = ledger.count_resummarize_eligible();
        EXPECT_TRUE(count.ok());
        return count ? *count : 0;
    }
};

// Keeps the order of the outcomes, since most callers check the order of processing along with the
// ids.
std::vector<std::string> ids_of(const std::vector<NoteOutcome>& outcomes) {
    std::vector<std::string> ids;
    for (const NoteOutcome& outcome : outcomes) {
        ids.push_back(outcome.note_id);
    }
    return ids;
}

// The ledger counts in SQL what the run takes up by its own rule, state by state.
TEST(ResummarizeRun, TheCountInTheLedgerFollowsTheRunsRule) {
    ResummaryBench bench;
    // retry_from matters only for retry_pending, so that state appears once for each stage it can
    // lead back to; the other states carry none.
    const std::pair<NoteState, std::optional<NoteState>> kinds[] = {
        {NoteState::Detected, std::nullopt},
        {NoteState::HinotesGenerating, std::nullopt},
        {NoteState::HinotesGenerated, std::nullopt},
        {NoteState::ExportPending, std::nullopt},
        {NoteState::Exported, std::nullopt},
        {NoteState::Resummarizing, std::nullopt},
        {NoteState::Completed, std::nullopt},
        {NoteState::RetryPending, NoteState::HinotesGenerating},
        {NoteState::RetryPending, NoteState::ExportPending},
        {NoteState::RetryPending, NoteState::Resummarizing},
        {NoteState::Stopped, std::nullopt},
    };
    int serial = 0;
    // The notes pile up in one ledger and the two counts are compared after each addition, so a
    // disagreement shows up at the state that was just added and is named in the message.
    for (const auto& [state, retry_from] : kinds) {
        const std::string id = "n" + std::to_string(++serial);
        seed_note(bench.ledger, id, id + ".hda", state, serial, retry_from);
        auto records = bench.ledger.list_note_records();
        ASSERT_TRUE(records.ok());
        const auto by_rule =
            std::count_if(records->begin(), records->end(), is_resummarize_eligible);
        EXPECT_EQ(bench.eligible(), static_cast<std::uint32_t>(by_rule)) << to_text(state);
    }
    // Comparing the two counts would not notice both being wrong in the same way, so the total is
    // pinned: exported, resummarizing, and retry_pending from resummarizing.
    EXPECT_EQ(bench.eligible(), 3u);
}

TEST(ResummarizeRun, TakesEligibleNotesOldestChangeFirst) {
    ResummaryBench bench;
    // Created in the order a, b, c, d but last changed at 200, 100, 300 and 150, so only sorting
    // by time gives b, d, a, c; neither the order of creation nor the ids would.
    bench.exported_note("a", 200);
    bench.exported_note("b", 100);
    bench.exported_note("c", 300, NoteState::RetryPending);
    bench.exported_note("d", 150, NoteState::Resummarizing);  // left behind by an ended run
    // Exported, but with no text path recorded. It is the oldest eligible note, and it must be
    // skipped without holding up the others.
    seed_note(bench.ledger, "no-file", "e.hda", NoteState::Exported, 50);
    seed_note(bench.ledger, "detected", "f.hda", NoteState::Detected, 10);
    seed_note(bench.ledger, "hinotes-retry", "g.hda", NoteState::RetryPending, 10,
              NoteState::ExportPending);
    seed_note(bench.ledger, "stopped", "h.hda", NoteState::Stopped, 10);
    seed_note(bench.ledger, "completed", "i.hda", NoteState::Completed, 10);
    // The four notes with a text and "no-file": the count goes by state and does not look at the
    // path.
    EXPECT_EQ(bench.eligible(), 5u);
    // Taken before the run so that the notes it leaves alone can be compared field by field
    // afterwards.
    auto before = bench.ledger.list_note_records();
    ASSERT_TRUE(before.ok());

    const auto summary = bench.run_ok();
    EXPECT_EQ(ids_of(summary.processed), (Strings{"b", "d", "a", "c"}));
    EXPECT_EQ(summary.skipped_missing_output_dir, Strings{"no-file"});
    EXPECT_FALSE(summary.stopped);
    ASSERT_EQ(bench.client.calls.size(), 4u);
    EXPECT_EQ(bench.client.calls[0].system_instructions, "sys [b.hda]");
    EXPECT_EQ(bench.client.calls[0].prompt, "body [text of b] [text of b] [b.hda]");
    EXPECT_EQ(bench.client.calls[0].model, "gpt-test");
    // The announced target is 4, not 5, as the skipped note is left out. Each note is named before
    // it is worked on and reported after, and "current none" closes the run.
    EXPECT_EQ(
        bench.progress.events,
        (Strings{"target 4", "current b.hda", "processed", "current d.hda", "processed",
                 "current a.hda", "processed", "current c.hda", "processed", "current none"}));
    for (const NoteOutcome& outcome : summary.processed) {
        const NoteRecord after = read_note(bench.ledger, outcome.note_id);
        EXPECT_EQ(after.state, NoteState::Completed);
        // For a note that succeeded, detail holds the path of the written file, the same one the
        // ledger records. Without a queued answer the fake engine returns "summary of " and the
        // prompt, which ties each file to its note.
        EXPECT_EQ(after.resummary_md_path, outcome.detail);
        EXPECT_EQ(testing::slurp(outcome.detail), "summary of body [text of " + outcome.note_id +
                                                      "] [text of " + outcome.note_id + "] [" +
                                                      outcome.note_id + ".hda]");
    }
    // Passed-over and skipped notes are not touched at all.
    const Strings taken = ids_of(summary.processed);
    // Whole records are compared, so even a changed time stamp on an untouched note would fail.
    for (const NoteRecord& record : *before) {
        if (std::find(taken.begin(), taken.end(), record.note_id) == taken.end()) {
            EXPECT_EQ(read_note(bench.ledger, record.note_id), record);
        }
    }
    // Only "no-file" is left: the four others are completed, and a skipped note stays eligible for
    // a later run.
    EXPECT_EQ(bench.eligible(), 1u);
}

TEST(ResummarizeRun, EngineStopPutsTheNoteBackExactly) {
    // The states from which a note can be taken up. Each needs its own way back, since the note
    // passes through resummarizing while the engine is asked, and a retry also has its earlier
    // failure to keep.
    for (const NoteState state :
         {NoteState::Exported, NoteState::RetryPending, NoteState::Resummarizing}) {
        SCOPED_TRACE(std::string(to_text(state)));
        ResummaryBench bench;
        bench.exported_note("first", 100, state);
        bench.exported_note("later", 200);
        const NoteRecord first = read_note(bench.ledger, "first");
        const NoteRecord later = read_note(bench.ledger, "later");
        // Far from the notes' own times of 100 and 200, so a put-back that stamped the current
        // time would show in the comparison of the records.
        bench.clock.now = 5000;
        bench.client.answers.push_back(err(ResummaryError{ResummaryError::Kind::Stopped, ""}));

        const auto summary = bench.run_ok();
        EXPECT_TRUE(summary.stopped);
        EXPECT_TRUE(summary.processed.empty());
        // One call for two waiting notes: the stop ends the run and is not taken for a failure of
        // "first".
        EXPECT_EQ(bench.client.calls.size(), 1u);
        EXPECT_EQ(read_note(bench.ledger, "first"), first);
        EXPECT_EQ(read_note(bench.ledger, "later"), later);
        // The folder does not exist before the run, and a run that has nothing to write must not
        // create it.
        EXPECT_FALSE(fs::exists(bench.output_folder));
    }
}

TEST(ResummarizeRun, StopBeforeTheRunTouchesNothing) {
    ResummaryBench bench;
    bench.exported_note("a", 100);
    const NoteRecord before = read_note(bench.ledger, "a");
    bench.stop.requested = true;

    const auto summary = bench.run_ok();
    EXPECT_TRUE(summary.stopped);
    EXPECT_TRUE(summary.processed.empty());
    EXPECT_TRUE(bench.client.calls.empty());
    EXPECT_EQ(read_note(bench.ledger, "a"), before);
    // The target is still announced and the closing event still sent, so whoever shows the
    // progress gets a beginning and an end, but no note is ever named.
    EXPECT_EQ(bench.progress.events, (Strings{"target 1", "current none"}));
}

// Each case spoils the older note "bad" and leaves "good" as it is, to show that the run records
// the failure and carries on to the next note.
TEST(ResummarizeRun, ANotesOwnFailureIsRecordedAndTheRunGoesOn) {
    using Kind = ResummaryError::Kind;
    const struct Case {
        std::string setup;  // "engine", "missing", "unreadable", "not-utf8", "unwritable"
        ResummaryError error;
        std::string message;  // the whole text, or its start for the file cases
        ErrorCategory category;
    } cases[] = {
        {"engine",
         {Kind::Other, "bad", FailureEvidence::AboutNote},
         "再要約に失敗しました: bad",
         ErrorCategory::ApiError},
        // Its folder is there: the file's own trouble.
        {"missing", {}, "エクスポートTXTの読み込みに失敗しました: ", ErrorCategory::Other},
        {"unreadable", {}, "エクスポートTXTの読み込みに失敗しました: ", ErrorCategory::Other},
        {"not-utf8", {}, "エクスポートTXTの読み込みに失敗しました: ", ErrorCategory::Other},
        {"unwritable", {}, "再要約結果の保存に失敗しました: ", ErrorCategory::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ResummaryBench bench;
        const fs::path text = bench.exported_note("bad", 100);
        bench.exported_note("good", 200);
        if (c.setup == "engine") {
            bench.client.answers.push_back(err(c.error));
        } else if (c.setup == "missing") {
            // Only the file goes; its folder stays. With the folder gone as well, the run would
            // end and no attempt would be used.
            fs::remove(text);
        } else if (c.setup == "unreadable") {
            fs::remove(text);
            // A directory under the file's name: the path exists, but it cannot be read as text.
            fs::create_directory(text);
        } else if (c.setup == "not-utf8") {
            // The byte 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so the
            // text is not valid UTF-8.
            testing::put(text, "caf\xe9");
        } else {
            // A name the file system refuses is this note's own trouble, not the folder's.
            expect_ok(bench.ledger.set_note_column(
                "bad", NoteColumn::ResummaryMdPath,
                (bench.output_folder / (std::string(300, 'n') + ".md")).string(), 100));
        }

        const auto summary = bench.run_ok();
        ASSERT_EQ(summary.processed.size(), 2u);
        const NoteOutcome& failed = summary.processed[0];
        EXPECT_EQ(failed.outcome, NoteOutcomeKind::Failed);
        // rfind with position 0 can match only at the start, so this checks a prefix. The file
        // cases end in text from the system, which the table does not spell out.
        EXPECT_EQ(failed.detail.rfind(c.message, 0), 0u) << failed.detail;
        if (c.setup != "engine") {
            EXPECT_GT(failed.detail.size(), c.message.size());  // the system's own text follows
        } else {
            EXPECT_EQ(failed.detail, c.message);
        }
        EXPECT_EQ(summary.processed[1].outcome, NoteOutcomeKind::Succeeded);
        // The attempt count goes from 0 to 1 and the note waits for another try from the same
        // stage. The ledger keeps the very text the summary shows.
        const NoteRecord after = read_note(bench.ledger, "bad");
        EXPECT_EQ(after.state, NoteState::RetryPending);
        EXPECT_EQ(after.retry_from, NoteState::Resummarizing);
        EXPECT_EQ(after.attempt_count, 1u);
        EXPECT_EQ(after.last_error, failed.detail);
        EXPECT_EQ(after.last_error_category, c.category);
        EXPECT_FALSE(summary.aborted_reason.has_value());
    }
}

// An engine that is out (a refused key, a spent quota, no connection, a server error) is nobody's
// note's fault: the run asks it once (twice for a failure that proves nothing by itself), records
// the failures without using up an attempt and ends with the reason; once the engine answers
// again, the next run takes up every waiting note.
TEST(ResummarizeRun, AnEngineOutageEndsTheRunAtOnceAndCostsNoNote) {
    using Kind = ResummaryError::Kind;
    // calls_per_run is 1 where the error itself shows that the engine is out, and 2 where it does
    // not: the first note is set aside, the second fails too, and only then is the control
    // question asked.
    const struct Case {
        ResummaryError error;
        std::string message;
        std::size_t calls_per_run;  // two when the engine's failure proves nothing: the control
    } cases[] = {
        {{Kind::Auth, ""}, "再要約エンジンの認証に失敗しました。認証設定を確認してください", 1},
        // An engine that knows the remedy names it in place of the general advice.
        {{Kind::Auth, "サインインし直してください"},
         "再要約エンジンの認証に失敗しました。サインインし直してください",
         1},
        {{Kind::UsageLimit, ""},
         "利用上限に達しました。しばらく時間を置いて再試行するか、設定で別の再要約エンジンに切り"
         "替えてください",
         1},
        {{Kind::Connection, "refused", FailureEvidence::Service},
         "再要約エンジンへの接続に失敗しました: refused",
         1},
        {{Kind::Other, "HTTPステータス 503", FailureEvidence::Unproven},
         "再要約に失敗しました: HTTPステータス 503",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ResummaryBench bench;
        bench.exported_note("a", 100);
        bench.exported_note("b", 200);
        // Two failures of its own already: one more of its own would stop it.
        bench.exported_note("c", 300, NoteState::RetryPending);
        // Takes "c" from the one attempt exported_note() left it with to two, by the same calls a
        // real retry goes through.
        ASSERT_TRUE(bench.ledger.resume_retry("c", 300).ok());
        ASSERT_TRUE(bench.ledger.record_failure("c", "own", ErrorCategory::ApiError, 300).ok());
        ASSERT_EQ(read_note(bench.ledger, "c").attempt_count, 2u);

        // More runs than notes, and a failed note goes to the back of the queue, so each note
        // meets the outage at least once. "c" would be stopped by a single attempt charged to it.
        constexpr std::size_t kOutageRuns = 5;
        for (std::size_t run = 1; run <= kOutageRuns; ++run) {
            // One error for each expected call, because an empty queue makes the fake engine
            // succeed.
            for (std::size_t call = 0; call < c.calls_per_run; ++call) {
                bench.client.answers.push_back(err(c.error));
            }
            const bool controlled = c.calls_per_run > 1;
            if (controlled) {
                // The control fails the same way: only that makes it an outage.
                bench.client.probe_answers.push_back(err(c.error));
            }
            // Later than the notes' times, so a note that fails in this run moves behind those
            // that have not been tried yet.
            bench.clock.now += 1000;
            const auto summary = bench.run_ok();
            // The fake's lists grow over all runs: with two calls per run, the third run brings
            // the total to 6 calls and 3 probes.
            EXPECT_EQ(bench.client.calls.size(), run * c.calls_per_run);
            EXPECT_EQ(bench.client.probes.size(), controlled ? run : 0);
            // No note failed: the run's counts stay at nothing.
            EXPECT_TRUE(summary.processed.empty());
            EXPECT_EQ(
                summary.aborted_reason,
                "再要約エンジンを利用できないため、以降のノートの処理を中断しました: " + c.message);
            EXPECT_FALSE(summary.stopped);
        }
        for (const std::string id : {"a", "b", "c"}) {
            const NoteRecord note = read_note(bench.ledger, id);
            EXPECT_NE(note.state, NoteState::Stopped) << id;
            // Exactly what the notes had before the outage: nothing for "a" and "b", and its own
            // two failures for "c".
            EXPECT_EQ(note.attempt_count, id == "c" ? 2u : 0u) << id;
        }
        // The failure is still written down, with its reason and the stage to retry from. Only the
        // attempt is spared.
        const NoteRecord a = read_note(bench.ledger, "a");
        EXPECT_EQ(a.state, NoteState::RetryPending);
        EXPECT_EQ(a.retry_from, NoteState::Resummarizing);
        EXPECT_EQ(a.last_error, c.message);
        EXPECT_EQ(a.last_error_category, ErrorCategory::ApiError);

        // The queues are empty now, so the engine answers, and the notes need nothing but this run
        // to be completed.
        const auto recovered = bench.run_ok();
        EXPECT_EQ(recovered.processed.size(), 3u);
        EXPECT_FALSE(recovered.aborted_reason.has_value());
        for (const std::string id : {"a", "b", "c"}) {
            EXPECT_EQ(read_note(bench.ledger, id).state, NoteState::Completed) << id;
        }
    }
}

// Who pays for a failed re-summary: what came back for each note in turn (and for the engine's
// small question, asked only when no later note decided) against what the ledger then holds.
TEST(ResummarizeRun, ANotePaysOnlyForAFailureShownToBeItsOwn) {
    using Kind = ResummaryError::Kind;
    using Answer = Result<std::string, ResummaryError>;
    const Answer ok = std::string("answer");
    const Answer own = err(ResummaryError{Kind::Other, "too long", FailureEvidence::AboutNote});
    // Built without evidence, which the cases treat as proving nothing, the same as the explicit
    // Unproven of the next line. An Auth error needs no evidence: its kind already speaks for the
    // engine.
    const Answer unproven = err(ResummaryError{Kind::Connection, "dropped"});
    const Answer slow = err(ResummaryError{Kind::Other, "silent", FailureEvidence::Unproven});
    const Answer refused = err(ResummaryError{Kind::Auth, ""});
    using ProbeResult = Result<ProbeAnswer, ResummaryError>;
    const ProbeResult probe_fails = err(ResummaryError{Kind::Other, "no answer"});
    const ProbeResult probe_stopped = err(ResummaryError{Kind::Stopped, ""});
    // The control question was answered, and the client will put its requests differently from now
    // on. The failures before it then say nothing about their notes, which are asked again.
    const ProbeResult probe_adapted = ProbeAnswer{true};
    const std::string engine_abort =
        "再要約エンジンを利用できないため、以降のノートの処理を中断しました: ";
    // The defaults describe the plain outcome: no control question, no abort, no stop and a
    // writable folder. A case names only what departs from it.
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // for notes a, b, c in turn
        std::vector<ProbeResult> probe_answers;
        std::string
            ledger;  // per note: C completed, 0/1 retry with that many attempts, - untouched
        std::size_t probes = 0;
        std::optional<std::string> aborted{};
        bool stopped = false;
        bool stop_after_first_call = false;
        bool unwritable_folder = false;
    };
    // Take "asked again and failing again". Notes a and b fail, the first probe reports a change,
    // and both are asked again as calls 3 and 4. They fail again, and the second probe shows a
    // working engine, so both pay and c takes the fifth answer. That the second probe reports a
    // change too does not lead to a third round.
    const std::vector<Case> cases = {
        {"an answer about the note: it pays at once, the others go on", {own, ok, ok}, {}, "1CC"},
        {"no proof, and the next note passes: the first one pays", {unproven, ok, ok}, {}, "1CC"},
        {"no proof twice in a row, the control answers: both pay, the run goes on",
         {unproven, slow, ok},
         {},
         "11C",
         1},
        {"no proof twice in a row, the control fails too: an outage, neither pays",
         {unproven, slow},
         {probe_fails},
         "00-",
         1,
         engine_abort + "再要約に失敗しました: no answer"},
        {"three in a row: the control makes two pay, the third waits for its own",
         {unproven, slow, unproven},
         {},
         "111",
         2},
        {"three in a row, the third's control fails: the two shown pay, the third does not",
         {unproven, slow, unproven},
         {ProbeAnswer{}, probe_fails},
         "110",
         2,
         engine_abort + "再要約に失敗しました: no answer"},
        {"the control answers once the client asks otherwise: both asked again, nobody pays",
         {unproven, slow, ok, ok, ok},
         {probe_adapted},
         "CCC",
         1},
        {"the last note's control answers once the client asks otherwise: asked again",
         {ok, ok, slow, ok},
         {probe_adapted},
         "CCC",
         1},
        {"asked again and failing again: the engine works, so both pay",
         {unproven, slow, unproven, slow, ok},
         {probe_adapted, probe_adapted},
         "11C",
         2},
        {"the service refuses: the run ends at once",
         {refused},
         {},
         "0--",
         0,
         engine_abort + "再要約エンジンの認証に失敗しました。認証設定を確認してください"},
        {"no proof, then the service refuses: neither pays",
         {unproven, refused},
         {},
         "00-",
         0,
         engine_abort + "再要約エンジンの認証に失敗しました。認証設定を確認してください"},
        {"a note's own failure between leaves the one set aside waiting for a pass",
         {unproven, own, ok},
         {},
         "11C"},
        {"the last note without proof, the engine answers the question: it pays",
         {ok, ok, slow},
         {},
         "CC1",
         1},
        {"the last note without proof, the question goes unanswered: nobody pays",
         {ok, ok, slow},
         {probe_fails},
         "CC0",
         1,
         engine_abort + "再要約に失敗しました: no answer"},
        {"a stop while the question is out: nobody pays",
         {ok, ok, unproven},
         {probe_stopped},
         "CC0",
         1,
         std::nullopt,
         true},
        {"a stop after a failure without proof: it is no note's",
         {unproven},
         {},
         "0--",
         0,
         std::nullopt,
         true,
         true},
        {"the engine answers the next note but the folder takes no file: the first one pays",
         {unproven, ok},
         {},
         "10-",
         0,
         "再要約の出力フォルダに書き込めないため、以降のノートの処理を中断しました: " +
             failure_message(FailureKind::Missing),
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResummaryBench bench;
        const Strings ids = {"a", "b", "c"};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Times 100, 101 and 102 fix the order a, b, c, on which the order of the answers
            // relies.
            bench.exported_note(ids[i], 100 + static_cast<std::int64_t>(i));
        }
        // With no probe answer queued, the fake engine answers the control question, so an empty
        // list stands for a working engine.
        bench.client.answers.assign(c.answers.begin(), c.answers.end());
        bench.client.probe_answers.assign(c.probe_answers.begin(), c.probe_answers.end());
        if (c.stop_after_first_call) {
            // The flag goes up while the first note is being asked, so the run meets the stop only
            // after that call has come back with its failure.
            bench.client.on_call = [&bench] { bench.stop.requested = true; };
        }
        // An empty plain file stands where a parent folder is needed, so "md" cannot be created
        // under it and writing an answer fails.
        if (c.unwritable_folder) {
            testing::put(bench.folder / "blocker", "");
            bench.output_folder = bench.folder / "blocker" / "md";
        }
        bench.clock.now = 5000;

        const auto summary = bench.run_ok();
        // The calls match the answers exactly: fewer would mean the run ended early, and more
        // would mean a note was asked again without need.
        EXPECT_EQ(bench.client.calls.size(), c.answers.size());
        EXPECT_EQ(bench.client.probes.size(), c.probes);
        if (c.probes > 0) {
            // The question goes to the model of the run, because another model's answer would
            // prove nothing about this one.
            EXPECT_EQ(bench.client.probes.front(), bench.model);
        }
        EXPECT_EQ(summary.aborted_reason, c.aborted);
        EXPECT_EQ(summary.stopped, c.stopped);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            const NoteRecord note = read_note(bench.ledger, ids[i]);
            // A digit means retry_pending with that many attempts, so '0' is a note whose failure
            // was recorded without charge, while '-' is one that still stands as exported.
            switch (c.ledger[i]) {
                case 'C':
                    EXPECT_EQ(note.state, NoteState::Completed);
                    break;
                case '-':
                    EXPECT_EQ(note.state, NoteState::Exported);
                    break;
                default:
                    EXPECT_EQ(note.state, NoteState::RetryPending);
                    EXPECT_EQ(note.retry_from, NoteState::Resummarizing);
                    EXPECT_EQ(note.attempt_count, static_cast<std::uint32_t>(c.ledger[i] - '0'));
                    EXPECT_EQ(note.updated_at_ms, 5000);
                    break;
            }
        }
        // The notes that moved forward or paid, in the order they were taken up; a note that met
        // an outage or a stop is no note's failure and no count of the run.
        Strings answered;
        // For "110" this gives a and b, and for "10-" only a: a note marked '0' met the outage,
        // and one marked '-' has no outcome to report.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (c.ledger[i] != '-' && c.ledger[i] != '0') {
                answered.push_back(ids[i]);
            }
        }
        EXPECT_EQ(ids_of(summary.processed), answered);
    }
}

// The folder of the exported texts is gone (a drive not mounted, a folder renamed) for three runs:
// the user's storage, like a full disk. Each run ends at the first note with the remedy, no note
// pays and the engine is never asked; once the folder is back, every note is done.
TEST(ResummarizeRun, AnExportFolderThatIsGoneCostsNoNote) {
    ResummaryBench bench;
    const fs::path exports = bench.folder / "exports";
    fs::create_directory(exports);
    for (const std::string id : {"a", "b", "c"}) {
        const fs::path text = bench.exported_note(id, id == "a" ? 100 : id == "b" ? 200 : 300);
        fs::rename(text, exports / text.filename());
        // The recorded path has to follow the moved file. It is written with the note's own last
        // change, so that the queue keeps its order of 100, 200, 300.
        expect_ok(bench.ledger.set_note_column(id, NoteColumn::ExportTxtPath,
                                               (exports / text.filename()).string(),
                                               read_note(bench.ledger, id).updated_at_ms));
    }
    const fs::path away = bench.folder / "exports-unmounted";
    // The ledger keeps its paths, but now the folder itself is gone and not just a file in it.
    // That difference decides whether the run ends or the note pays.
    fs::rename(exports, away);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        bench.clock.now += 1000;
        const auto summary = bench.run_ok();
        EXPECT_TRUE(summary.processed.empty());
        EXPECT_EQ(
            summary.aborted_reason,
            "エクスポートTXTのフォルダを読み込めないため、以降のノートの処理を中断しました: " +
                failure_message(FailureKind::Missing));
        for (const std::string id : {"a", "b", "c"}) {
            EXPECT_EQ(read_note(bench.ledger, id).attempt_count, 0u) << id;
        }
        // The cause kept with the note is the failed read. The advice that concerns the whole run
        // is only in the summary.
        EXPECT_EQ(
            read_note(bench.ledger, "a").last_error,
            "エクスポートTXTの読み込みに失敗しました: " + failure_message(FailureKind::Missing));
    }
    // The text is read before the engine is asked, so a run that cannot read it spends no request
    // and asks no control question.
    EXPECT_TRUE(bench.client.calls.empty());
    EXPECT_TRUE(bench.client.probes.empty());

    fs::rename(away, exports);
    const auto recovered = bench.run_ok();
    EXPECT_FALSE(recovered.aborted_reason.has_value());
    EXPECT_EQ(recovered.processed.size(), 3u);
    for (const std::string id : {"a", "b", "c"}) {
        const NoteRecord note = read_note(bench.ledger, id);
        EXPECT_EQ(note.state, NoteState::Completed) << id;
        EXPECT_EQ(note.attempt_count, 0u) << id;
    }
}

// A re-summary folder that cannot take files ends the run at the first answer and uses up no
// attempt; the answer waits in the ledger and is written, not asked for again, once the folder
// is fine.
TEST(ResummarizeRun, UnwritableFolderEndsTheRunAndKeepsTheAnswer) {
    ResummaryBench bench;
    bench.exported_note("a", 100);
    bench.exported_note("b", 200);
    testing::put(bench.folder / "blocker", "");
    bench.output_folder = bench.folder / "blocker" / "md";
    // One answer for each note and no more. If a note were asked a second time, the fake's own
    // "summary of" text would end up in its file.
    bench.client.answers = {std::string("answer for a"), std::string("answer for b")};

    const auto first = bench.run_ok();
    EXPECT_TRUE(first.processed.empty());
    EXPECT_EQ(first.aborted_reason,
              "再要約の出力フォルダに書き込めないため、以降のノートの処理を中断しました: " +
                  failure_message(FailureKind::Missing));
    // The run ended at "a". Asking for "b" as well would have spent a request on an answer with
    // nowhere to go.
    EXPECT_EQ(read_note(bench.ledger, "b").state, NoteState::Exported);
    // Failed notes go to the back of the queue, so the runs take a and b in turn.
    for (int run = 0; run < 4; ++run) {
        EXPECT_TRUE(bench.run_ok().processed.empty());
    }
    for (const std::string id : {"a", "b"}) {
        const NoteRecord note = read_note(bench.ledger, id);
        EXPECT_EQ(note.state, NoteState::RetryPending) << id;
        EXPECT_EQ(note.retry_from, NoteState::Resummarizing) << id;
        EXPECT_EQ(note.attempt_count, 0u) << id;
        EXPECT_EQ(note.last_error_category, ErrorCategory::Other) << id;
    }
    // Five runs and only two calls: each note was asked once, and the runs after that tried to
    // write the answer kept in the ledger.
    EXPECT_EQ(bench.client.calls.size(), 2u);

    bench.output_folder = bench.folder / "md";
    const auto summary = bench.run_ok();
    EXPECT_EQ(summary.processed.size(), 2u);
    EXPECT_FALSE(summary.aborted_reason.has_value());
    EXPECT_EQ(bench.client.calls.size(), 2u);
    EXPECT_EQ(testing::slurp(*read_note(bench.ledger, "a").resummary_md_path), "answer for a");
    EXPECT_EQ(testing::slurp(*read_note(bench.ledger, "b").resummary_md_path), "answer for b");
    EXPECT_EQ(read_note(bench.ledger, "a").state, NoteState::Completed);
    // One file for each note and nothing else: the failed writes left no temporary file and no
    // numbered second copy.
    EXPECT_EQ(testing::entries_ending(bench.output_folder, ""), (Strings{"a.hda.md", "b.hda.md"}));
}

TEST(ResummarizeRun, ThirdFailureOverAllStagesStopsTheNote) {
    ResummaryBench bench;
    // Two failures while HiNotes worked on it, then exported.
    seed_note(bench.ledger, "n", "n.hda", NoteState::RetryPending, 10,
              NoteState::HinotesGenerating);
    // The seeded retry already counts as the first failure and this one becomes the second.
    // resume_retry comes before it because a failure is recorded against the stage the note is
    // working in.
    ASSERT_TRUE(bench.ledger.resume_retry("n", 10).ok());
    ASSERT_TRUE(bench.ledger.record_failure("n", "again", ErrorCategory::Timeout, 10).ok());
    ASSERT_TRUE(bench.ledger.resume_retry("n", 10).ok());
    // Moving on through the stages does not reset the count, which is what the test depends on:
    // the two earlier failures still stand when the re-summary fails.
    for (NoteState target :
         {NoteState::HinotesGenerated, NoteState::ExportPending, NoteState::Exported}) {
        expect_ok(bench.ledger.advance_state("n", target, 10));
    }
    testing::put(bench.folder / "n.txt", "text");
    expect_ok(bench.ledger.set_note_column("n", NoteColumn::ExportTxtPath,
                                           (bench.folder / "n.txt").string(), 10));
    // This error proves nothing by itself and no other note follows, so the control question
    // decides. The fake engine answers it, and the note pays its third attempt.
    bench.client.answers.push_back(err(ResummaryError{ResummaryError::Kind::Other, "bad"}));

    bench.run_ok();
    const NoteRecord after = read_note(bench.ledger, "n");
    EXPECT_EQ(after.state, NoteState::Stopped);
    // A stopped note has no stage to return to, and so the second run neither takes it up nor
    // calls the engine.
    EXPECT_FALSE(after.retry_from.has_value());
    EXPECT_EQ(after.attempt_count, 3u);
    EXPECT_TRUE(bench.run_ok().processed.empty());
    EXPECT_EQ(bench.client.calls.size(), 1u);
}

TEST(ResummarizeRun, OverwritesItsOwnFileAndNumbersANewNameThatIsTaken) {
    ResummaryBench bench;
    bench.exported_note("own", 100);
    // A recorded path wins over the output folder and the name template, so the summary goes back
    // to "kept/own.md", and the write has to create that folder first.
    const fs::path own_file = bench.folder / "kept" / "own.md";  // its folder was removed
    expect_ok(
        bench.ledger.set_note_column("own", NoteColumn::ResummaryMdPath, own_file.string(), 100));
    // Two notes with one title. The older one gets "Same.md" and the other has to step aside to
    // "Same (2).md", because a file belonging to another note is not overwritten.
    for (const auto& [id, at] : {std::pair{"same1", 200}, std::pair{"same2", 300}}) {
        bench.exported_note(id, at);
        expect_ok(bench.ledger.set_note_column(id, NoteColumn::GeneratedTitle, "Same", at));
    }
    bench.exported_note("untitled", 400);
    // An empty title, not an absent one: the prompt gets it as it is, "sys []", with no recording
    // name in its place.
    expect_ok(bench.ledger.set_note_column("untitled", NoteColumn::GeneratedTitle, "", 400));
    // Three answers for four notes, so the last one gets the fake's own text. The empty third
    // answer is a result like any other: it completes its note and leaves a file of 0 bytes.
    bench.client.answers = {std::string("new own"), std::string("first"), std::string("")};

    const auto summary = bench.run_ok();
    ASSERT_EQ(summary.processed.size(), 4u);
    EXPECT_EQ(summary.processed[0].detail, own_file.string());
    EXPECT_EQ(testing::slurp(own_file), "new own");
    EXPECT_EQ(summary.processed[1].detail, (bench.output_folder / "Same.md").string());
    EXPECT_EQ(testing::slurp(bench.output_folder / "Same.md"), "first");
    EXPECT_EQ(summary.processed[2].detail, (bench.output_folder / "Same (2).md").string());
    EXPECT_EQ(fs::file_size(bench.output_folder / "Same (2).md"), 0u);
    EXPECT_EQ(read_note(bench.ledger, "same2").state, NoteState::Completed);
    EXPECT_EQ(summary.processed[3].detail, (bench.output_folder / "untitled.md").string());
    EXPECT_EQ(bench.client.calls[3].system_instructions, "sys []");
    // "Same.md", "Same (2).md" and "untitled.md". The file in "kept" lies elsewhere, and no
    // temporary file is left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(bench.output_folder), {}), 3);
}

TEST(ResummarizeRun, LedgerErrorEndsTheRunAndKeepsWrittenFiles) {
    ResummaryBench bench;
    bench.exported_note("a", 100);
    bench.exported_note("b", 200);
    // Sets the note back to exported in the database while the engine is being asked. The file is
    // still written afterwards, but the ledger refuses the step from exported to completed.
    bench.client.on_call = [&] {
        testing::raw_sql(testing::ledger_path(bench.folder),
                         "UPDATE notes SET state = 'exported' WHERE note_id = 'a'");
    };

    const auto result = bench.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(ledger_error_message(result.error()),
              "ノート a の状態を exported から completed へ変更できません");
    // A ledger that refuses a change ends the whole run with its error, so "b" is never asked,
    // unlike after a failure that belongs to one note.
    EXPECT_EQ(bench.client.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(bench.output_folder / "a.hda.md"));
    EXPECT_EQ(read_note(bench.ledger, "b").state, NoteState::Exported);
    // The error leaves the run at once: neither "processed" nor the closing "current none"
    // follows.
    EXPECT_EQ(bench.progress.events.back(), "current a.hda");
}

// No detail without failures. Otherwise the text gives the number of notes processed, the number
// that failed and one cause: B in the last case, with two failures against one for A. When A and B
// are level at one each, the cause met first is named.
TEST(ScheduledResummaryDetail, SumsUpTheFailures) {
    const NoteOutcome ok{"1", NoteOutcomeKind::Succeeded, "/md/1.md"};
    const NoteOutcome failed_a{"2", NoteOutcomeKind::Failed, "A"};
    const NoteOutcome failed_b{"3", NoteOutcomeKind::Failed, "B"};
    const struct {
        std::vector<NoteOutcome> processed;
        std::optional<std::string> detail;
    } cases[] = {
        {{}, std::nullopt},
        {{ok, ok}, std::nullopt},
        {{ok, failed_a, failed_b}, "再要約した 3 件中 2 件が失敗しました: A"},
        // The cause most notes met leads, not the first note's own.
        {{failed_a, failed_b, ok, failed_b}, "再要約した 4 件中 3 件が失敗しました: B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scheduled_resummary_detail({c.processed, {}, false}), c.detail);
    }
}

}  // namespace
}  // namespace vellumtrack::core

#include "run_outcome.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::app {
namespace {

using core::ErrorCategory;
using core::NoteOutcome;
using core::NoteOutcomeKind;
using core::RunResult;
using core::ScheduleRunResult;

NoteOutcome done(const std::string& id) {
    return {id, NoteOutcomeKind::Succeeded, "/out"};
}

NoteOutcome failed(const std::string& id, const std::string& detail, ErrorCategory kind) {
    return {id, NoteOutcomeKind::Failed, detail, kind};
}

core::HinotesRunSummary hinotes(std::vector<NoteOutcome> processed) {
    core::HinotesRunSummary summary;
    summary.processed = std::move(processed);
    return summary;
}

core::ResummarizeRunSummary resummary(std::vector<NoteOutcome> processed) {
    core::ResummarizeRunSummary summary;
    summary.processed = std::move(processed);
    return summary;
}

struct OutcomeCase {
    const char* name;
    RunStages stages;
    RunResult result;
    std::size_t processed;
    std::size_t failed;
    // The dashboard's line after 65 seconds, and the scheduled run's row.
    std::string line;
    ScheduleRunResult row_result;
    std::string row;
};

std::vector<OutcomeCase> cases() {
    std::vector<OutcomeCase> all;
    all.push_back({"BothStagesWent",
                   {hinotes({done("a")}), resummary({done("a"), done("b")}), std::nullopt},
                   RunResult::Completed,
                   2,
                   0,
                   "実行が完了しました（2件処理／失敗0件／所要 1分05秒）",
                   ScheduleRunResult::Completed,
                   "定期実行が完了しました"});
    {
        // One note's failure among notes that went: the run completed; the timer's day did not,
        // since a re-summary failed.
        all.push_back(
            {"OneResummaryFailed",
             {hinotes({done("a")}),
              resummary({done("a"), failed("b", "b: 接続できません", ErrorCategory::ApiError)}),
              std::nullopt},
             RunResult::Completed,
             2,
             1,
             "実行が完了しました（2件処理／失敗1件／所要 1分05秒）",
             ScheduleRunResult::Failed,
             "再要約した 2 件中 1 件が失敗しました: b: 接続できません"});
    }
    {
        // Every note failed: one note's own diagnostic first, then three time-outs whose texts
        // each name their note. The time-outs lead, told by the first of them.
        core::HinotesRunSummary slow = hinotes({
            failed("a", "a: 想定外の画面です", ErrorCategory::UiMismatch),
            failed("b", "b の要約がタイムアウトしました", ErrorCategory::Timeout),
            failed("c", "c の要約がタイムアウトしました", ErrorCategory::Timeout),
        });
        all.push_back(
            {"EveryNoteFailedByKind",
             {slow,
              resummary({failed("d", "d の要約がタイムアウトしました", ErrorCategory::Timeout)}),
              std::nullopt},
             RunResult::Failed,
             4,
             4,
             "実行に失敗しました（4件処理／失敗4件／所要 1分05秒） 3 件: b "
             "の要約がタイムアウトしました",
             ScheduleRunResult::Failed,
             "3 件: b の要約がタイムアウトしました"});
    }
    {
        core::HinotesRunSummary lost = hinotes({done("a")});
        lost.aborted_reason = "HiNotesのログインが切れています";
        lost.unprocessed_notes = 4;
        lost.unopened = {"r1", "r2", "r3", "r4"};
        const std::string unopened =
            "詳細画面を開けなかったノート 4件は次回の実行で再試行します: "
            "「r1」、「r2」、「r3」ほか1件";
        all.push_back({"CutShortWithRowsNotOpened",
                       {lost, resummary({done("a")}), std::nullopt},
                       RunResult::Failed,
                       1,
                       0,
                       "実行に失敗しました（1件処理／失敗0件／所要 1分05秒） "
                       "HiNotesのログインが切れています（未処理のノート 4件） " +
                           unopened,
                       ScheduleRunResult::Failed,
                       "HiNotesのログインが切れています（未処理のノート 4件） " + unopened});
    }
    {
        // A note only exported when the stop came has not finished its way: it is no note done.
        core::HinotesRunSummary stopped = hinotes({done("a")});
        stopped.stopped = true;
        all.push_back({"StoppedInTheHinotesRun",
                       {stopped, std::nullopt, std::nullopt},
                       RunResult::Stopped,
                       0,
                       0,
                       "停止指示により中断しました（0件処理／失敗0件／所要 1分05秒）",
                       ScheduleRunResult::Failed,
                       "HiNotes処理の段階で停止指示により中断しました"});
    }
    {
        // Of two exported notes the stop let one be re-summarised; a failure is an end too.
        core::HinotesRunSummary exported =
            hinotes({done("a"), done("b"), failed("c", "c: 画面", ErrorCategory::UiMismatch)});
        core::ResummarizeRunSummary stopped = resummary({done("a")});
        stopped.stopped = true;
        all.push_back({"StoppedInTheResummaryCountsTheNotesThatFinished",
                       {exported, stopped, std::nullopt},
                       RunResult::Stopped,
                       2,
                       1,
                       "停止指示により中断しました（2件処理／失敗1件／所要 1分05秒）",
                       ScheduleRunResult::Failed,
                       "再要約の段階で停止指示により中断しました"});
    }
    {
        core::ResummarizeRunSummary stopped =
            resummary({failed("a", "a: 上限に達しました", ErrorCategory::ApiError)});
        stopped.stopped = true;
        all.push_back({"StoppedInTheResummaryAfterAFailure",
                       {hinotes({}), stopped, std::nullopt},
                       RunResult::Stopped,
                       1,
                       1,
                       "停止指示により中断しました（1件処理／失敗1件／所要 1分05秒）",
                       ScheduleRunResult::Failed,
                       "再要約の段階で停止指示により中断しました（再要約した 1 件中 1 "
                       "件が失敗しました: a: 上限に達しました）"});
    }
    {
        // A stop is the user's word: it outweighs the HiNotes run's cut.
        core::HinotesRunSummary lost =
            hinotes({failed("a", "a: ログイン", ErrorCategory::LoginLost)});
        lost.aborted_reason = "ログインが切れました";
        core::ResummarizeRunSummary stopped = resummary({});
        stopped.stopped = true;
        all.push_back({"CutShortThenStopped",
                       {lost, stopped, std::nullopt},
                       RunResult::Stopped,
                       1,
                       1,
                       "停止指示により中断しました（1件処理／失敗1件／所要 1分05秒）",
                       ScheduleRunResult::Failed,
                       "再要約の段階で停止指示により中断しました"});
    }
    all.push_back({"RefusedResummary",
                   {hinotes({done("a")}), std::nullopt, "すでに処理を実行中です"},
                   RunResult::Failed,
                   1,
                   0,
                   "実行に失敗しました（1件処理／失敗0件／所要 1分05秒） すでに処理を実行中です",
                   ScheduleRunResult::Failed,
                   "すでに処理を実行中です"});
    all.push_back({"NothingToDo",
                   {hinotes({}), resummary({}), std::nullopt},
                   RunResult::Completed,
                   0,
                   0,
                   "実行が完了しました（0件処理／失敗0件／所要 1分05秒）",
                   ScheduleRunResult::Completed,
                   "定期実行が完了しました"});
    return all;
}

// One rule for the button and the timer: the result, the cause most notes met by kind, the
// counts, and the rows left over, in the dashboard's line and the scheduled run's row alike.
TEST(RunOutcome, TheButtonAndTheTimerTellTheSameEnd) {
    for (const OutcomeCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const RunOutcome outcome = decide_run_outcome(c.stages);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.processed, c.processed);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_EQ(run_outcome_line(outcome, 65'000), c.line);
        const ScheduledRowOutcome row = scheduled_row_outcome(c.stages, outcome);
        EXPECT_EQ(row.result, c.row_result);
        EXPECT_EQ(row.message, c.row);
        // The notice's title says the headline; its body is the rest of the line.
        std::string rest = c.line.substr(c.line.find("（") + std::string("（").size());
        rest.erase(rest.find("）"), std::string("）").size());
        EXPECT_EQ(run_outcome_notice(outcome, 65'000), rest);
        const core::LastRunRecord kept = last_run_record(outcome, 65'000, 7);
        EXPECT_EQ(kept.line, c.line);
        EXPECT_EQ(kept.attention, c.result != RunResult::Completed || !outcome.unopened.empty());
    }
}

// The page's commands answer the same summaries as text; read back, they decide the same end.
TEST(RunOutcome, TheCommandsAnswersDecideAsTheSummariesDo) {
    const auto answers = std::vector<nlohmann::json>{
        nlohmann::json::parse(R"({"processed":[
            {"note_id":"a","outcome":"failed","detail":"a: 画面","category":"ui_mismatch"},
            {"note_id":"b","outcome":"failed","detail":"b: 遅い","category":"timeout"},
            {"note_id":"c","outcome":"failed","detail":"c: 遅い","category":"timeout"}],
            "aborted_reason":null,"stopped":false,"unprocessed_notes":0,"unopened":["r"]})"),
        nlohmann::json::parse(R"({"processed":[],"stopped":false,"aborted_reason":null})")};
    const RunOutcome outcome = decide_run_outcome(stages_from_answers(answers, std::nullopt));
    EXPECT_EQ(run_outcome_line(outcome, 3'725'000),
              "実行に失敗しました（3件処理／失敗3件／所要 1時間02分05秒） 2 件: b: 遅い "
              "詳細画面を開けなかったノート 1件は次回の実行で再試行します: 「r」");
    EXPECT_EQ(format_elapsed(400), "0秒");
}

}  // namespace
}  // namespace vellumtrack::app

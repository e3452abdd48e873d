// How a run ended, decided once from what its two stages answered, whether the button or the timer
// started it: completed, stopped or failed, the cause that most failed notes met, the counts and
// the rows that did not open. The dashboard's line, the notice, the scheduled run's row and the
// last run kept in the ledger are all written from it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kHinotesStoppedText =
    "HiNotes処理の段階で停止指示により中断しました";
inline constexpr std::string_view kResummaryStoppedText =
    "再要約の段階で停止指示により中断しました";
inline constexpr std::string_view kScheduledRunCompletedText = "定期実行が完了しました";

// What the stages answered; a stage not reached has none.
struct RunStages {
    std::optional<core::HinotesRunSummary> hinotes;
    std::optional<core::ResummarizeRunSummary> resummary;
    // The text of a stage that failed as a whole; the run went no further.
    std::optional<std::string> failure;
};

struct RunOutcome {
    core::RunResult result = core::RunResult::Completed;
    // Why the run failed: a stage's text, why it was cut short, or the cause most of its notes
    // met. None for a completed or stopped run.
    std::optional<std::string> cause;
    // Distinct notes; one listed by both stages counts once.
    std::size_t processed = 0;
    std::size_t failed = 0;
    // The rows whose note did not open, named; empty when there are none.
    std::string unopened;
};

RunOutcome decide_run_outcome(const RunStages& stages);

// "実行が完了しました（1件処理／失敗0件／所要 5秒）" with the cause and the rows not opened after
// it.
std::string run_outcome_line(const RunOutcome& outcome, std::int64_t elapsed_ms);

// The notice's body: the line without its headline, which the notice's title says.
std::string run_outcome_notice(const RunOutcome& outcome, std::int64_t elapsed_ms);

// The line is a warning rather than a success: the run did not complete, or rows are left over.
bool run_outcome_needs_attention(const RunOutcome& outcome);

core::LastRunRecord last_run_record(const RunOutcome& outcome, std::int64_t elapsed_ms,
                                    std::int64_t finished_at_ms);

// The scheduled run's row: a run that did not complete, and one whose re-summary failed notes,
// is a failed day; the message says in which stage a stop was heard.
struct ScheduledRowOutcome {
    core::ScheduleRunResult result = core::ScheduleRunResult::Failed;
    std::string message;
};
ScheduledRowOutcome scheduled_row_outcome(const RunStages& stages, const RunOutcome& outcome);

// "1時間02分05秒", "1分05秒", "0秒".
std::string format_elapsed(std::int64_t ms);

// The stages as the run commands answered the page: the HiNotes run's answer, then the
// re-summary's; `failure` the rejection that ended the run.
RunStages stages_from_answers(const std::vector<nlohmann::json>& answers,
                              std::optional<std::string> failure);

}  // namespace vellumtrack::app

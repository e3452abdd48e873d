// The run that the daily task starts with "--scheduled-run": the HiNotes run, then the
// re-summarisation run, one history row in the ledger, the last run's end beside it and a
// desktop notification. It claims no
// run slot of its own; each stage claims it for itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"
#include "run_outcome.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kScheduledCompletedTitle = "Vellumtrack — 定期実行が完了しました";
inline constexpr std::string_view kScheduledFailedTitle = "Vellumtrack — 定期実行に失敗しました";
inline constexpr std::string_view kScheduledMissedTitle =
    "Vellumtrack — 定期実行を実行できませんでした";

// "セッションがロック中のため実行しませんでした".
std::string_view session_locked_message();

// What the run needs from the rest of the program. Each stage blocks until its run has ended and
// answers its failure as one text; a stage that throws fails with kRunFailedPrefix and the
// exception's text.
struct ScheduledRunPorts {
    std::filesystem::path config_folder;
    std::function<core::Result<core::HinotesRunSummary, std::string>()> run_hinotes;
    std::function<core::Result<core::ResummarizeRunSummary, std::string>()> run_resummarization;
    // Shows a desktop notification; its failures are its own business.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Whether the user's session is locked; failure: the lock state cannot be had, and the run
    // goes on as if unlocked.
    std::function<core::Result<bool, std::string>()> session_locked;
    // Whether another operation is under way, for a launch handed to a program that is already
    // open; unset: none can be.
    std::function<bool()> run_in_progress;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// Waits for the ledger; a poisoned lock or a failed insert loses the row without a word.
void record_schedule_run(AppState& state, const core::ScheduleRunRecord& row);

void notify_scheduled_run_result(const ScheduledRunPorts& ports, core::ScheduleRunResult result,
                                 std::string_view message);

// Blocks for as long as both stages take; never throws. Ends silently, without row or
// notification, when the settings cannot be read or the schedule has no time for today. A locked
// session or another operation under way makes the day's row a missed one that says why.
void run_scheduled(AppState& state, const ScheduledRunPorts& ports);

}  // namespace vellumtrack::app

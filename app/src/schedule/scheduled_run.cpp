#include "scheduled_run.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <set>

#include "guarded.hpp"
#include "note_run.hpp"
#include "resummarize_run.hpp"
#include "resummarize_run_command.hpp"
#include "run_state.hpp"
#include "schedule_time.hpp"
#include "settings_commands.hpp"
#include "system_clock.hpp"

namespace vellumtrack::app {

namespace {

using core::ScheduleRunResult;

struct Outcome {
    ScheduleRunResult result = ScheduleRunResult::Failed;
    std::string message;
};

// A stage that throws is recorded like one that answered its failure.
template <class Stage>
auto run_stage(const Stage& stage) -> decltype(stage()) {
    try {
        return stage();
    } catch (const std::exception& error) {
        return core::err(std::string(kRunFailedPrefix) + error.what());
    } catch (...) {
        return core::err(std::string(kRunFailedPrefix) + "不明なエラー");
    }
}

// The first failure's text when every note the two runs worked on failed in one of them.
std::optional<std::string> all_failed_detail(const core::HinotesRunSummary& hinotes,
                                             const core::ResummarizeRunSummary& resummary) {
    std::set<std::string> worked_on;
    std::set<std::string> failed;
    std::optional<std::string> first_failure;
    for (const auto* outcomes : {&hinotes.processed, &resummary.processed}) {
        for (const core::NoteOutcome& outcome : *outcomes) {
            worked_on.insert(outcome.note_id);
            if (outcome.outcome == core::NoteOutcomeKind::Failed) {
                failed.insert(outcome.note_id);
                first_failure = first_failure.value_or(outcome.detail);
            }
        }
    }
    if (worked_on.empty() || failed.size() != worked_on.size()) {
        return std::nullopt;
    }
    return first_failure;
}

// A run cut short, or one in which no note got through, is no completed run.
Outcome runs_outcome(const core::HinotesRunSummary& hinotes,
                     const core::ResummarizeRunSummary& resummary) {
    const std::optional<std::string> failures = core::scheduled_resummary_detail(resummary);
    if (resummary.stopped) {
        return {ScheduleRunResult::Failed,
                failures ? std::string(kResummaryStoppedText) + "（" + *failures + "）"
                         : std::string(kResummaryStoppedText)};
    }
    for (const auto* reason : {&hinotes.aborted_reason, &resummary.aborted_reason}) {
        if (*reason) {
            return {ScheduleRunResult::Failed, **reason};
        }
    }
    if (failures) {
        return {ScheduleRunResult::Failed, *failures};
    }
    if (auto all_failed = all_failed_detail(hinotes, resummary)) {
        return {ScheduleRunResult::Failed, *all_failed};
    }
    return {ScheduleRunResult::Completed, std::string(kScheduledRunCompletedText)};
}

// Rows whose note did not open are named whatever the outcome: the user has to look at them.
Outcome with_unopened_rows(Outcome outcome, const core::HinotesRunSummary& hinotes) {
    if (const std::string rows = core::unopened_rows_text(hinotes.unopened); !rows.empty()) {
        outcome.message += " " + rows;
    }
    return outcome;
}

Outcome run_stages(const ScheduledRunPorts& ports) {
    auto hinotes = run_stage(ports.run_hinotes);
    if (!hinotes) {
        return {ScheduleRunResult::Failed, std::move(hinotes).error()};
    }
    if (hinotes->stopped) {
        return {ScheduleRunResult::Failed, std::string(kHinotesStoppedText)};
    }
    // The notes exported before a lost sign-in are still worth their re-summary.
    auto resummary = run_stage(ports.run_resummarization);
    if (!resummary) {
        return {ScheduleRunResult::Failed, std::move(resummary).error()};
    }
    return with_unopened_rows(runs_outcome(*hinotes, *resummary), *hinotes);
}

bool session_is_locked(const ScheduledRunPorts& ports) {
    auto locked = run_stage(ports.session_locked);
    if (!locked) {
        std::cerr
            << "[hinotes] セッションのロック状態を確認できないため、ロックされていないものとして"
               "定期実行を続けます: "
            << locked.error() << std::endl;
        return false;
    }
    return *locked;
}

void run_scheduled_unguarded(AppState& state, const ScheduledRunPorts& ports) {
    const auto settings = load_settings_for_app(ports.config_folder);
    if (!settings) {
        return;
    }
    const auto time = core::scheduled_time_if_enabled(settings->schedule);
    if (!time) {
        return;
    }
    const auto scheduled_at_ms = parse_schedule_time(ports.now(), *time);
    if (!scheduled_at_ms) {
        return;
    }

    // A day whose run cannot start is still told, to the dashboard and to the user.
    std::optional<std::string_view> missed_because;
    if (session_is_locked(ports)) {
        missed_because = session_locked_message();
    } else if (ports.run_in_progress && ports.run_in_progress()) {
        missed_because = kRunBusyText;
    }
    if (missed_because) {
        const std::string message(*missed_because);
        record_schedule_run(state, {*scheduled_at_ms, std::nullopt, std::nullopt,
                                    ScheduleRunResult::Missed, message});
        notify_scheduled_run_result(ports, ScheduleRunResult::Missed, message);
        return;
    }

    const std::int64_t started_at_ms = unix_ms_at(ports.now());
    const Outcome outcome = run_stages(ports);
    const std::int64_t finished_at_ms = unix_ms_at(ports.now());
    record_schedule_run(
        state, {*scheduled_at_ms, started_at_ms, finished_at_ms, outcome.result, outcome.message});
    notify_scheduled_run_result(ports, outcome.result, outcome.message);
}

}  // namespace

std::string_view session_locked_message() {
    return "セッションがロック中のため実行しませんでした";
}

void record_schedule_run(AppState& state, const core::ScheduleRunRecord& row) {
    try {
        auto ledger = state.ledger.lock();
        if (!ledger) {
            return;
        }
        (void)(*ledger)->insert_schedule_run(row);
    } catch (...) {
        // The row is lost; the notification still tells the user.
    }
}

void notify_scheduled_run_result(const ScheduledRunPorts& ports, ScheduleRunResult result,
                                 std::string_view message) {
    std::string title;
    std::string body(message);
    switch (result) {
        case ScheduleRunResult::Completed:
            title = kScheduledCompletedTitle;
            break;
        case ScheduleRunResult::Failed:
            title = kScheduledFailedTitle;
            break;
        case ScheduleRunResult::Missed:
            title = kScheduledMissedTitle;
            body = "理由: " + body;
            break;
    }
    try {
        ports.notify(title, body);
    } catch (...) {
        // A notification that cannot be shown is lost; the row is already stored.
    }
}

void run_scheduled(AppState& state, const ScheduledRunPorts& ports) {
    try {
        run_scheduled_unguarded(state, ports);
    } catch (...) {
        // Runs as a detached task: nothing may escape it.
    }
}

}  // namespace vellumtrack::app

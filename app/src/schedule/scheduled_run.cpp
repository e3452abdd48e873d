#include "scheduled_run.hpp"

#include <exception>
#include <iostream>
#include <optional>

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

// Each stage as it answered; a stage that failed as a whole, or a stop in the HiNotes run, ends
// the run there. The notes exported before a lost sign-in are still worth their re-summary.
RunStages run_stages(const ScheduledRunPorts& ports) {
    RunStages stages;
    auto hinotes = run_stage(ports.run_hinotes);
    if (!hinotes) {
        stages.failure = std::move(hinotes).error();
        return stages;
    }
    stages.hinotes = std::move(hinotes).value();
    if (stages.hinotes->stopped) {
        return stages;
    }
    auto resummary = run_stage(ports.run_resummarization);
    if (!resummary) {
        stages.failure = std::move(resummary).error();
        return stages;
    }
    stages.resummary = std::move(resummary).value();
    return stages;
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
    const RunStages stages = run_stages(ports);
    const std::int64_t finished_at_ms = unix_ms_at(ports.now());
    const RunOutcome outcome = decide_run_outcome(stages);
    const ScheduledRowOutcome row = scheduled_row_outcome(stages, outcome);
    record_schedule_run(state,
                        {*scheduled_at_ms, started_at_ms, finished_at_ms, row.result, row.message});
    keep_last_run(state, last_run_record(outcome, finished_at_ms - started_at_ms, finished_at_ms));
    notify_scheduled_run_result(ports, row.result, row.message);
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

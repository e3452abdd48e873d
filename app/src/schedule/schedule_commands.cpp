/*
 * Stores a new daily schedule, brings the operating system's task in line with it, and reports how
 * the schedule stands. An update flows from the settings file to the task: load, check, save, then
 * register or remove, all under one mutex, with the schedule switched off again if registering
 * fails. A status query joins the settings, the recent ledger rows and the task's own standing,
 * and gives way when the ledger is busy. The command handlers bound at the end connect both paths
 * to the dispatcher, and failures travel back as display text.
 */
#include "schedule_commands.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "failure_kind.hpp"
#include "guarded.hpp"
#include "schedule_time.hpp"
#include "settings_commands.hpp"
#include "settings_json.hpp"
#include "system_clock.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheduleTimeRequiredText =
    "定期実行を有効にする場合は HH:MM 形式の時刻が必要です";

// The switch has no default, so a compiler can warn when a new standing is not handled. Missing,
// like a value outside the enumeration, falls through to "not_registered".
std::string_view task_state_text(platform::TaskStanding standing) {
    switch (standing) {
        case platform::TaskStanding::InPlace:
            return "registered";
        case platform::TaskStanding::Checking:
            return "checking";
        case platform::TaskStanding::NoManager:
            return "no_manager";
        case platform::TaskStanding::Missing:
            break;
    }
    return "not_registered";
}

}  // namespace

bool is_missed_today(const std::vector<core::ScheduleRunRecord>& rows, std::int64_t today_set_ms,
                     std::int64_t now_ms) {
    // Before the set time nothing can be missed yet: at 08:59 with a 09:00 schedule the answer is
    // false even when there are no rows.
    if (now_ms < today_set_ms) {
        return false;
    }
    const core::ScheduleRunRecord* latest = nullptr;
    for (const core::ScheduleRunRecord& row : rows) {
        // Rows come newest first: of two for the same time, the later run decides.
        if (latest == nullptr || row.scheduled_at_ms > latest->scheduled_at_ms) {
            // The strict comparison keeps the first row met among equal times. With a Completed
            // row ahead of a Missed one for the same 09:00, Completed stands and the day is not
            // missed.
            latest = &row;
        }
    }
    // No row at all counts as missed. A latest row from yesterday's 09:00 is below today's 09:00
    // and so counts as missed too, whereas a Failed row for today does not: that run did take
    // place.
    return latest == nullptr || latest->result == core::ScheduleRunResult::Missed ||
           latest->scheduled_at_ms < today_set_ms;
}

core::Status<std::string> register_scheduled_task(platform::DailyTaskScheduler& task,
                                                  const fs::path& executable,
                                                  const core::ScheduleSettings& schedule) {
    const auto time = core::scheduled_time_if_enabled(schedule);
    if (!time) {
        // The removal's own status is the answer, so a task that could not be removed is reported
        // to the caller.
        return task.remove();
    }
    const auto daily = parse_daily_time(*time);
    if (!daily) {
        return core::err(core::settings_error_message(
            {core::SettingsError::Kind::Invalid, std::string(kScheduleTimeRequiredText)}));
    }
    auto scheduled = task.schedule_daily(executable, *daily);
    // The scheduler's errors are told apart by their text, so these two constants must stay
    // exactly what it returns. Other errors pass through unchanged, without a remedy.
    if (!scheduled && (scheduled.error() == platform::kNoUserManagerText ||
                       scheduled.error() == platform::kSystemctlMissingText)) {
        // What the user can do where this session has nothing that runs the daily timer.
        return core::err(scheduled.error() + "。" +
                         std::string(core::failure_text(core::FailureKind::NoUserManager).remedy));
    }
    return scheduled;
}

core::Status<std::string> update_schedule(const ScheduleContext& context,
                                          platform::DailyTaskScheduler& task,
                                          const core::ScheduleSettings& schedule) {
    // Held until the task is changed too, so that two calls cannot leave the task out of step
    // with the file.
    std::lock_guard lock(settings_file_mutex());
    // Loaded under the lock and changed in one field, so the other settings are written back as
    // they were just read.
    auto settings = load_settings_for_app(context.config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    settings->schedule = schedule;
    // An invalid value elsewhere in the record refuses the new schedule as well, before the file
    // or the task is touched.
    if (auto valid = core::validate_settings(*settings); !valid) {
        return core::err(core::settings_error_message(valid.error()));
    }
    // The task is changed only after the save succeeds; a failed save returns here and leaves the
    // task as it was.
    if (auto saved = persist_settings(context.config_folder, *settings); !saved) {
        return saved;
    }
    core::Status<std::string> registered;
    // A missing executable path is kept in `registered` instead of returned at once, because the
    // settings are already saved and the switch-off below must still run for it.
    if (auto executable = context.executable_path(); !executable) {
        registered = core::err(std::string(kExecutablePathFailedPrefix) + executable.error());
    } else {
        registered = register_scheduled_task(task, *executable, schedule);
    }
    // With 07:30 enabled and registration refused, the file ends up holding 07:30 switched off and
    // the caller gets the refusal. A disabled schedule needs no such step, as the file already
    // says off.
    if (!registered && settings->schedule.enabled) {
        // Best effort: the failure that led here is what the caller hears.
        settings->schedule.enabled = false;
        (void)persist_settings(context.config_folder, *settings);
        (void)task.remove();
    }
    return registered;
}

core::Result<std::optional<ScheduleStatus>, std::string> get_schedule_status(
    const ScheduleContext& context, AppState& state, platform::DailyTaskScheduler& task) {
    auto settings = load_settings_for_app(context.config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    const core::ScheduleSettings& schedule = settings->schedule;
    // The clock is read once, so the set time and the missed check cannot fall on different days
    // around midnight.
    const auto now = context.now();
    const std::optional<std::int64_t> today_set_ms =
        schedule.time ? parse_schedule_time(now, *schedule.time) : std::nullopt;

    ScheduleStatus status;
    {
        // The inner scope releases the ledger before the task is queried, so other operations do
        // not wait for that.
        auto ledger = state.ledger.try_lock();
        if (!ledger) {
            // Busy is a success with an empty optional, distinct from an error; other lock
            // failures are reported as errors.
            if (ledger.error() == LockFailure::Busy) {
                return std::optional<ScheduleStatus>();
            }
            return core::err(std::string(kLedgerLockFailedText));
        }
        auto rows = (*ledger)->recent_schedule_runs(kRecentScheduleRunLimit);
        if (!rows) {
            return core::err(core::ledger_error_message(rows.error()));
        }
        status.recent_runs = std::move(rows).value();
    }
    status.enabled = schedule.enabled;
    status.time = schedule.time;
    // Without a usable instant for today, the next run stays empty and the missed flag false.
    if (schedule.enabled && today_set_ms) {
        status.next_run_at_ms = today_set_ms;
        status.missed_today = is_missed_today(status.recent_runs, *today_set_ms, unix_ms_at(now));
    }
    if (const auto time = core::scheduled_time_if_enabled(schedule)) {
        const auto daily = parse_daily_time(*time);
        const auto executable = context.executable_path();
        // An unreadable time or an unknown executable path shows as Missing rather than failing
        // the query, so the rest of the status still arrives.
        status.task_state = daily && executable ? task.standing(*executable, *daily)
                                                : platform::TaskStanding::Missing;
    } else if (!task.session_can_run()) {
        // Said before the schedule is switched on, so that the settings can warn at once.
        status.task_state = platform::TaskStanding::NoManager;
    }
    return std::optional<ScheduleStatus>(std::move(status));
}

answers::ScheduleStatus schedule_status_answer(const ScheduleStatus& status) {
    // Values are matched by position, so this list must follow the answer's field order. The runs
    // start empty and are filled below.
    answers::ScheduleStatus answer{status.enabled,      status.time, status.next_run_at_ms,
                                   status.missed_today, {},          std::nullopt};
    for (const core::ScheduleRunRecord& row : status.recent_runs) {
        answer.recent_runs.push_back(
            answers::ScheduleRun{row.scheduled_at_ms, row.started_at_ms, row.finished_at_ms,
                                 std::string(core::to_text(row.result)), row.detail});
    }
    if (status.task_state) {
        answer.task_state = std::string(task_state_text(*status.task_state));
    }
    return answer;
}

void register_schedule_commands(CommandDispatcher& dispatcher, AppState& state,
                                ScheduleContext context, platform::DailyTaskScheduler& task) {
    AppState* shared = &state;
    platform::DailyTaskScheduler* scheduler = &task;
    // The handlers outlive this call, so they share ownership of the context, while `state` and
    // `task` are held as plain pointers that own nothing.
    const auto shared_context = std::make_shared<const ScheduleContext>(std::move(context));

    dispatcher.bind<commands::UpdateSchedule>(
        [shared_context, scheduler](const command_args::Schedule& args) {
            return update_schedule(*shared_context, *scheduler, args.schedule);
        });
    dispatcher.bind<commands::GetScheduleStatus>(
        [shared_context, shared,
         scheduler](const json_walk::NoArgs&) -> Answered<commands::GetScheduleStatus> {
            auto status = get_schedule_status(*shared_context, *shared, *scheduler);
            if (!status) {
                return core::err(std::move(status).error());
            }
            // The outer layer carries an error, the inner one a busy ledger; the empty optional is
            // passed on as a successful answer.
            if (!*status) {
                return std::optional<answers::ScheduleStatus>();
            }
            return std::optional(schedule_status_answer(**status));
        });
}

void register_schedule_commands(CommandDispatcher& dispatcher, AppState& state,
                                fs::path config_folder, platform::DailyTaskScheduler& task) {
    ScheduleContext context;
    context.config_folder = std::move(config_folder);
    register_schedule_commands(dispatcher, state, std::move(context), task);
}

}  // namespace vellumtrack::app

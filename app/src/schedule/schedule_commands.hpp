// The daily schedule: the operating system's task kept in step with the stored schedule
// (update_schedule) and the schedule's standing for the dashboard (get_schedule_status).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "daily_task.hpp"
#include "executable_path.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kExecutablePathFailedPrefix =
    "実行ファイルのパスを取得できません: ";
inline constexpr std::uint32_t kRecentScheduleRunLimit = 5;

struct ScheduleStatus {
    bool enabled = false;
    std::optional<std::string> time;             // as stored
    std::optional<std::int64_t> next_run_at_ms;  // today's set time, also once it has passed
    bool missed_today = false;
    std::vector<core::ScheduleRunRecord> recent_runs;  // newest first
    // How the daily task of an enabled schedule with a time stands; for any other, NoManager
    // where this session could run no task, else none.
    std::optional<platform::TaskStanding> task_state;
};

// What the commands take from outside; the defaults are the real ones.
struct ScheduleContext {
    std::filesystem::path config_folder;  // empty: could not be determined
    std::function<core::Result<std::filesystem::path, std::string>()> executable_path =
        platform::current_executable_path;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// Today's run counts as missed once its time has come, unless the latest row (greatest
// scheduled_at_ms; of equal ones the oldest, as rows come newest first) is of today and not
// itself a missed run.
bool is_missed_today(const std::vector<core::ScheduleRunRecord>& rows, std::int64_t today_set_ms,
                     std::int64_t now_ms);

// An enabled schedule with a time gets the task, replaced if it exists; any other schedule has
// it removed. A session that could run no task is refused with the reason and the remedy.
core::Status<std::string> register_scheduled_task(platform::DailyTaskScheduler& task,
                                                  const std::filesystem::path& executable,
                                                  const core::ScheduleSettings& schedule);

// Checks the whole record with the new schedule, saves it, then brings the task in step. The
// settings stay saved when the task cannot be changed, but an enabled schedule whose task could
// not be put in place is stored switched off (its time kept), and its task removed: no screen
// may show a schedule on that no task runs.
core::Status<std::string> update_schedule(const ScheduleContext& context,
                                          platform::DailyTaskScheduler& task,
                                          const core::ScheduleSettings& schedule);

// None while another operation holds the ledger; never waits for it.
core::Result<std::optional<ScheduleStatus>, std::string> get_schedule_status(
    const ScheduleContext& context, AppState& state, platform::DailyTaskScheduler& task);

// The schedule's standing as the dashboard reads it.
answers::ScheduleStatus schedule_status_answer(const ScheduleStatus& status);

// update_schedule and get_schedule_status. `state` and `task` must outlive every task the
// dispatcher starts.
void register_schedule_commands(CommandDispatcher& dispatcher, AppState& state,
                                ScheduleContext context, platform::DailyTaskScheduler& task);

void register_schedule_commands(CommandDispatcher& dispatcher, AppState& state,
                                std::filesystem::path config_folder,
                                platform::DailyTaskScheduler& task);

}  // namespace vellumtrack::app

// The operating system's daily task that starts this program with "--scheduled-run": a systemd
// user timer and its service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vellumtrack::platform {

inline constexpr std::string_view kScheduledRunArgument = "--scheduled-run";

inline constexpr std::string_view kTimerUnitName = "Vellumtrack_ScheduledRun.timer";
inline constexpr std::string_view kServiceUnitName = "Vellumtrack_ScheduledRun.service";

inline constexpr std::string_view kTaskSchedulerFailedPrefix =
    "systemd ユーザータイマーの呼び出しに失敗しました: ";
inline constexpr std::string_view kRegisterTaskLabel = "定期実行タスクの登録";
inline constexpr std::string_view kDeleteTaskLabel = "定期実行タスクの削除";

inline constexpr std::string_view kSystemctlMissingText =
    "systemctl が見つからないため、このセッションでは定期実行（systemd "
    "ユーザータイマー）を使用できません";
inline constexpr std::string_view kNoUserManagerText =
    "systemd のユーザーマネージャーに接続できないため、このセッションでは定期実行（systemd "
    "ユーザータイマー）を使用できません";
inline constexpr std::string_view kExecutablePathNotAbsoluteText =
    "実行ファイルのパスが絶対パスではないため、定期実行（systemd "
    "ユーザータイマー）を設定できません";
inline constexpr std::string_view kExecutablePathUnusableText =
    "実行ファイルのパスに systemd ユーザータイマーでは使えない文字（\"、'、\\、制御文字、UTF-8 "
    "でない文字）が含まれているため、定期実行を設定できません。これらの文字を含まないフォルダに置い"
    "てから設定し直してください";

// "{label}に失敗しました（systemctl 終了コード {code}）".
std::string task_exit_code_message(std::string_view label, int code);

// How the daily task stands, as far as can be told right now.
enum class TaskStanding {
    InPlace,    // it will start the executable daily at the time
    Missing,    // it will not: not registered, another time or program, or not running
    Checking,   // the task is being changed, or the manager's first answer is on its way
    NoManager,  // this session has no user manager (or no systemctl) that could run it
};

// A checked local time of day.
struct DailyTime {
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59

    bool operator==(const DailyTime&) const = default;
};

// The service that starts `executable` with "--scheduled-run". systemd takes the executable's
// path literally, "%" aside; it refuses quotes, backslashes and control characters there, and a
// unit file holds only UTF-8, so such a path is refused here with one of the texts above.
core::Result<std::string, std::string> systemd_service_unit(
    const std::filesystem::path& executable);
// The timer that starts the service daily at `time`, local time.
std::string systemd_timer_unit(DailyTime time);

// Keeps the one daily task in step. Each operation runs synchronously on the caller's thread and
// fails with one Japanese text.
class DailyTaskScheduler {
  public:
    virtual ~DailyTaskScheduler() = default;
    // Creates the task, replacing one of the same name. A failure leaves the task as it was.
    virtual core::Status<std::string> schedule_daily(const std::filesystem::path& executable,
                                                     DailyTime time) = 0;
    // A task that does not exist counts as removed, and so does one in a session where the
    // scheduler cannot run it.
    virtual core::Status<std::string> remove() = 0;
    // Whether the task will start `executable` daily at `time`. Whatever cannot be confirmed
    // counts as Missing; never older than the last change of the task.
    virtual TaskStanding standing(const std::filesystem::path& executable, DailyTime time) = 0;
    // False when this session has nothing that could run any task, so that a schedule cannot be
    // switched on here; true while that is not known yet.
    virtual bool session_can_run() = 0;
};

// One finished call of the task tool.
struct ToolExit {
    int code = 0;
    std::string output;
    std::string error;
};

// Why the task tool gave no exit code.
struct ToolFailure {
    enum class Kind {
        NotFound,  // the tool is not installed
        Failed,    // it could not be started or watched, or a signal ended it
    };
    Kind kind = Kind::Failed;
    std::string text;
};

// Runs the task tool with `args`.
using TaskToolRunner =
    std::function<core::Result<ToolExit, ToolFailure>(const std::vector<std::string>& args)>;

// `systemctl` found along PATH, given up on after `limit`.
TaskToolRunner systemctl_runner(std::chrono::milliseconds limit = std::chrono::minutes(2));

// The timer and service files in `unit_folder`, switched on and off with `systemctl --user`.
// Without systemctl or a user manager the schedule cannot be switched on (kSystemctlMissingText,
// kNoUserManagerText), and switching it off deletes the files without asking the manager. The
// task is in place while both files are those of the schedule, the timer is enabled, and the
// user's manager runs it; the manager's answer is kept for a minute, and one asked before a
// change of the task ended is not kept.
class SystemdUserTimer final : public DailyTaskScheduler {
  public:
    SystemdUserTimer(std::filesystem::path unit_folder, TaskToolRunner systemctl);

    core::Status<std::string> schedule_daily(const std::filesystem::path& executable,
                                             DailyTime time) override;
    core::Status<std::string> remove() override;
    TaskStanding standing(const std::filesystem::path& executable, DailyTime time) override;
    // The manager's answer as standing() keeps it.
    bool session_can_run() override;

  private:
    enum class Manager { Reachable, NoSystemctl, Unreachable };
    // What the manager says of the timer.
    enum class TimerAnswer { Runs, Stopped, NoManager };
    struct UnitFiles;
    class Change;

    std::filesystem::path timer_path() const;
    std::filesystem::path service_path() const;
    std::filesystem::path enabled_link_path() const;

    core::Result<Manager, std::string> probe_manager();
    core::Status<std::string> call(std::vector<std::string> args, std::string_view label);
    core::Status<std::string> install(const std::string& service, const std::string& timer);
    void restore(const UnitFiles& before);
    core::Status<std::string> delete_files();
    TimerAnswer ask_timer();
    std::optional<TimerAnswer> timer_answer();

    std::filesystem::path unit_folder_;
    TaskToolRunner systemctl_;

    // The manager's last answer about the timer, whether a question is on its way, and how many
    // changes of the task are under way.
    std::mutex runs_mutex_;
    std::optional<TimerAnswer> timer_answer_;
    std::chrono::steady_clock::time_point timer_answer_at_;
    bool runs_asked_ = false;
    int changes_ = 0;
    std::uint64_t runs_generation_ = 0;  // grows when a change of the task starts and ends
};

// The user's unit folder "$XDG_CONFIG_HOME/systemd/user" (GLib's reading of the variable).
std::filesystem::path user_unit_folder();

}  // namespace vellumtrack::platform

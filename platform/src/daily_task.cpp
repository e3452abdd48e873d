/*
 * Installs, removes and checks a systemd user timer that starts a program once a day. Free
 * functions build the unit texts and a runner for systemctl; SystemdUserTimer writes the texts
 * into the unit folder and has the manager load them through the runner. Scheduling checks the
 * path and the manager, notes the old files, and puts them back if installing fails. The standing
 * joins a comparison of the files on disk with the manager's cached answer. That cache and its
 * counters are shared under runs_mutex_, which is not held while systemctl runs.
 */
#include "daily_task.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "child_process.hpp"
#include "diagnostic_log.hpp"
#include "failure_kind.hpp"
#include "file_io.hpp"
#include "text.hpp"

namespace vellumtrack::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemctlName = "systemctl";
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr auto kTimerAnswerLife = std::chrono::minutes(1);

// Must agree with WantedBy in the timer unit: systemctl enable puts the timer's link into the
// folder named after that target plus ".wants".
constexpr std::string_view kEnabledLinkFolder = "timers.target.wants";

// systemd reads the executable's path literally but for "%" specifiers; the quotes keep blanks
// in it.
std::string exec_path_word(std::string_view text) {
    // For example, /opt/50% off/app becomes "/opt/50%% off/app", quotes included. Quotes and
    // backslashes are not escaped here, so the text must have passed unusable_in_exec_path first.
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    out += '"';
    return out;
}

// What systemd refuses in an executable's path ("Executable name contains special characters"),
// and what a unit file cannot hold.
bool unusable_in_exec_path(std::string_view text) {
    if (!core::is_valid_utf8(text)) {
        return true;
    }
    for (const char c : text) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative: 0xE3 would be -29, fall
        // below 0x20 and get a Japanese folder name refused. The cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') {
            return true;
        }
    }
    return false;
}

// Looks at the link itself, not its target, so a dangling enabled link still counts as existing
// and remove() can clear it. A status that cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A file that cannot be read counts as absent: it could not be put back either.
std::optional<std::string> content_if_present(const fs::path& path) {
    if (!entry_exists(path)) {
        return std::nullopt;
    }
    auto content = core::read_file(path);
    return content ? std::optional<std::string>(std::move(content).value()) : std::nullopt;
}

fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    // += extends the file name, where /= would add a path component. The temporary file thus lies
    // beside its target, and restore relies on getting the same name to clear a leftover.
    temp += ".tmp";
    return temp;
}

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

// Returns the first match in PATH order. Empty entries, which shells read as the current folder,
// are skipped.
std::optional<fs::path> find_on_path(std::string_view name) {
    const char* variable = std::getenv("PATH");
    std::string_view entries = variable != nullptr ? variable : "";
    while (!entries.empty()) {
        const std::size_t end = entries.find(':');
        const std::string_view entry = entries.substr(0, end);
        // With "/usr/bin:/bin" the colon is at 8, so 9 characters go and "/bin" remains. The last
        // entry has no colon and empties the view, which ends the loop.
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        if (entry.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(entry) / name;
        std::error_code error;
        // The file test is needed beside access(), because a folder with its execute bit set would
        // pass X_OK too.
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string failed(std::string_view cause) {
    return std::string(kTaskSchedulerFailedPrefix) + std::string(cause);
}

// A unit file that cannot be written or removed: the system's own text goes to the log.
std::string failed(const fs::path& file, const std::error_code& error) {
    core::log_diagnostic("schedule", file.string() + ": " + error.message());
    return failed(core::io_failure_message(error));
}

}  // namespace

std::string task_exit_code_message(std::string_view label, int code) {
    return std::string(label) + "に失敗しました（systemctl 終了コード " + std::to_string(code) +
           "）";
}

core::Result<std::string, std::string> systemd_service_unit(const fs::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute()) {
        return core::err(std::string(kExecutablePathNotAbsoluteText));
    }
    if (unusable_in_exec_path(path)) {
        return core::err(std::string(kExecutablePathUnusableText));
    }
    return "[Unit]\n"
           "Description=Vellumtrack scheduled run\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           exec_path_word(path) + " " + std::string(kScheduledRunArgument) + "\n";
}

// 7:05 gives "OnCalendar=*-*-* 07:05:00". AccuracySec is set because systemd's default of one
// minute would let the start drift within that minute. standing() compares this text with the file
// byte by byte, so any change to the wording makes timers already installed read as Missing until
// they are scheduled again; the service unit is bound in the same way.
std::string systemd_timer_unit(DailyTime time) {
    return "[Unit]\n"
           "Description=Vellumtrack scheduled run\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=*-*-* " +
           two_digits(time.hour) + ":" + two_digits(time.minute) +
           ":00\n"
           "AccuracySec=1s\n"
           "Unit=" +
           std::string(kServiceUnitName) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

TaskToolRunner systemctl_runner(std::chrono::milliseconds limit) {
    return [limit](const std::vector<std::string>& args) -> core::Result<ToolExit, ToolFailure> {
        using Kind = ToolFailure::Kind;
        // Looked up on each call, so a changed PATH or a newly installed systemctl is noticed.
        // This is the one case reported as NotFound, which callers read as having no manager at
        // all.
        const auto program = find_on_path(kSystemctlName);
        if (!program) {
            return core::err(ToolFailure{Kind::NotFound, "systemctl not found on PATH"});
        }
        auto finished = run_to_end(*program, args, limit, kOutputGrace);
        if (!finished) {
            return core::err(ToolFailure{Kind::Failed, std::move(finished).error()});
        }
        // An empty exit means the limit ran out, and an exit without a code means a signal. The
        // order matters, since the code is reached through the exit. A nonzero code is not a
        // failure here; it is returned for the caller to judge.
        if (!finished->exit) {
            return core::err(ToolFailure{Kind::Failed, "systemctl did not finish in time"});
        }
        if (!finished->exit->code) {
            return core::err(ToolFailure{Kind::Failed, "systemctl was ended by a signal"});
        }
        return ToolExit{*finished->exit->code, std::move(finished->output),
                        std::move(finished->error)};
    };
}

// The unit files as they were before a change, to put back when the change fails.
struct SystemdUserTimer::UnitFiles {
    // Empty when there was no readable file, which makes restore() delete the unit instead of
    // rewriting it.
    std::optional<std::string> service;
    std::optional<std::string> timer;
};

// A change of the task under way: meanwhile the task stands as being checked, and an answer of the
// manager asked before the change ended is not kept.
class SystemdUserTimer::Change {
  public:
    explicit Change(SystemdUserTimer& timer) : timer_(timer) { step(+1); }
    ~Change() { step(-1); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

  private:
    // Runs at both ends of a change. changes_ is a count, not a flag, so that when two changes
    // overlap the first to finish does not hide the other. A question asked at generation 4 finds
    // 5 during the change and 6 after it, so timer_answer() drops its answer either way.
    void step(int delta) {
        std::lock_guard lock(timer_.runs_mutex_);
        timer_.changes_ += delta;
        timer_.timer_answer_.reset();
        ++timer_.runs_generation_;
    }
    SystemdUserTimer& timer_;
};

SystemdUserTimer::SystemdUserTimer(fs::path unit_folder, TaskToolRunner systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

fs::path SystemdUserTimer::timer_path() const {
    return unit_folder_ / kTimerUnitName;
}

fs::path SystemdUserTimer::service_path() const {
    return unit_folder_ / kServiceUnitName;
}

fs::path SystemdUserTimer::enabled_link_path() const {
    return unit_folder_ / kEnabledLinkFolder / kTimerUnitName;
}

// Every other call needs the user's service manager; asking for its environment is the
// cheapest question that only a running manager answers.
core::Result<SystemdUserTimer::Manager, std::string> SystemdUserTimer::probe_manager() {
    auto exit = systemctl_({"--user", "show-environment"});
    if (!exit) {
        // A missing systemctl is an answer, not an error; other runner failures are errors. A
        // nonzero exit code below means that no manager could be reached.
        if (exit.error().kind == ToolFailure::Kind::NotFound) {
            return Manager::NoSystemctl;
        }
        return core::err(failed(exit.error().text));
    }
    return exit->code == 0 ? Manager::Reachable : Manager::Unreachable;
}

core::Status<std::string> SystemdUserTimer::call(std::vector<std::string> args,
                                                 std::string_view label) {
    // The arguments are taken by value so that the flag can go in front: "daemon-reload" runs as
    // "systemctl --user daemon-reload".
    args.insert(args.begin(), "--user");
    auto exit = systemctl_(args);
    if (!exit) {
        return core::err(failed(exit.error().text));
    }
    if (exit->code != 0) {
        return core::err(task_exit_code_message(label, exit->code));
    }
    return {};
}

// Both files are written before daemon-reload, so the manager reads a matching pair; enable then
// links the timer for later sessions and restart sets it going in this one. The first failure ends
// the work and leaves what was already done, so the caller has to undo it with restore().
core::Status<std::string> SystemdUserTimer::install(const std::string& service,
                                                    const std::string& timer) {
    if (auto created = core::create_folders(unit_folder_); !created) {
        return core::err(failed(unit_folder_, created.error()));
    }
    const std::pair<fs::path, const std::string*> units[] = {
        {service_path(), &service},
        {timer_path(), &timer},
    };
    for (const auto& [target, text] : units) {
        if (auto written = core::replace_file_via(target, temp_path_for(target), *text); !written) {
            return core::err(failed(target, written.error()));
        }
    }
    // A running timer keeps its old calendar until it is started again.
    for (auto args : {std::vector<std::string>{"daemon-reload"},
                      std::vector<std::string>{"enable", std::string(kTimerUnitName)},
                      std::vector<std::string>{"restart", std::string(kTimerUnitName)}}) {
        if (auto done = call(std::move(args), kRegisterTaskLabel); !done) {
            return done;
        }
    }
    return {};
}

// Best effort throughout: the failure that led here is what the caller reports.
void SystemdUserTimer::restore(const UnitFiles& before) {
    std::error_code ignored;
    // No earlier timer means the new one must be stopped and unlinked, and that comes before the
    // loop deletes its unit file. The link is also removed directly, in case the disable call
    // failed.
    if (!before.timer) {
        (void)call({"disable", "--now", std::string(kTimerUnitName)}, kRegisterTaskLabel);
        fs::remove(enabled_link_path(), ignored);
    }
    const std::pair<fs::path, const std::optional<std::string>*> units[] = {
        {service_path(), &before.service},
        {timer_path(), &before.timer},
    };
    for (const auto& [target, content] : units) {
        // Clears what an interrupted replacement in install() may have left behind.
        fs::remove(temp_path_for(target), ignored);
        if (*content) {
            (void)core::replace_file_via(target, temp_path_for(target), **content);
            fs::remove(temp_path_for(target), ignored);
        } else {
            fs::remove(target, ignored);
        }
    }
    (void)call({"daemon-reload"}, kRegisterTaskLabel);
}

core::Status<std::string> SystemdUserTimer::schedule_daily(const fs::path& executable,
                                                           DailyTime time) {
    // Must be a named local: a temporary would end at once. It lives until return, so the restore
    // after a failed install is still part of the change.
    const Change change(*this);
    auto service = systemd_service_unit(executable);
    if (!service) {
        return core::err(std::move(service).error());
    }
    if (unit_folder_.empty()) {
        return core::err(failed("ユーザーのユニットフォルダを特定できません"));
    }
    auto manager = probe_manager();
    if (!manager) {
        return core::err(std::move(manager).error());
    }
    if (*manager == Manager::NoSystemctl) {
        return core::err(std::string(kSystemctlMissingText));
    }
    if (*manager == Manager::Unreachable) {
        return core::err(std::string(kNoUserManagerText));
    }
    // Taken after the checks and just before the first write. The returns above have touched
    // nothing on disk and need no restore.
    const UnitFiles before{content_if_present(service_path()), content_if_present(timer_path())};
    auto installed = install(*service, systemd_timer_unit(time));
    if (!installed) {
        restore(before);
    }
    return installed;
}

core::Status<std::string> SystemdUserTimer::delete_files() {
    // The link goes first, so stopping halfway does not leave it pointing at a deleted timer. A
    // file that is already gone sets no error and is passed over, which makes a repeated removal
    // succeed.
    for (const fs::path& file : {enabled_link_path(), timer_path(), service_path()}) {
        std::error_code error;
        fs::remove(file, error);
        if (error) {
            return core::err(failed(file, error));
        }
    }
    return {};
}

core::Status<std::string> SystemdUserTimer::remove() {
    const Change change(*this);
    const bool timer_exists = entry_exists(timer_path());
    // With nothing on disk, removal succeeds without running systemctl. A leftover link alone is
    // enough to go on.
    if (unit_folder_.empty() ||
        (!timer_exists && !entry_exists(service_path()) && !entry_exists(enabled_link_path()))) {
        return {};
    }
    auto manager = probe_manager();
    if (!manager) {
        return core::err(std::move(manager).error());
    }
    // No manager runs the timer in this session; without the files none will in a later one.
    if (*manager != Manager::Reachable) {
        return delete_files();
    }
    // Disabling comes first, while the unit file still exists. It is skipped without a timer file,
    // because systemctl fails for an unknown unit and that would keep the remaining files from
    // being deleted.
    if (timer_exists) {
        if (auto done = call({"disable", "--now", std::string(kTimerUnitName)}, kDeleteTaskLabel);
            !done) {
            return done;
        }
    }
    if (auto deleted = delete_files(); !deleted) {
        return deleted;
    }
    return call({"daemon-reload"}, kDeleteTaskLabel);
}

SystemdUserTimer::TimerAnswer SystemdUserTimer::ask_timer() {
    // Uses the runner directly instead of call(), because a nonzero exit code is an ordinary
    // answer here and not a failure to report.
    auto active = systemctl_({"--user", "is-active", "--quiet", std::string(kTimerUnitName)});
    if (active && active->code == 0) {
        return TimerAnswer::Runs;
    }
    if (!active && active.error().kind == ToolFailure::Kind::NotFound) {
        return TimerAnswer::NoManager;
    }
    // Not active: a manager that answers does not run it; without one nothing could.
    auto manager = probe_manager();
    // Reads as (manager && *manager != Reachable) ? NoManager : Stopped. A probe that itself
    // failed therefore gives Stopped, and session_can_run() stays true.
    return manager && *manager != Manager::Reachable ? TimerAnswer::NoManager
                                                     : TimerAnswer::Stopped;
}

// The dashboard asks every few seconds: the manager is asked at most once a minute. While a
// question is on its way the last answer stands; without one there is none yet.
std::optional<SystemdUserTimer::TimerAnswer> SystemdUserTimer::timer_answer() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(runs_mutex_);
        if (changes_ > 0) {
            return std::nullopt;
        }
        // One caller asks at a time. Others get the stored answer without waiting, even if it is
        // older than a minute or empty.
        if (runs_asked_ || (timer_answer_ && std::chrono::steady_clock::now() - timer_answer_at_ <
                                                 kTimerAnswerLife)) {
            return timer_answer_;
        }
        runs_asked_ = true;
        // Noted under the same lock that sets runs_asked_, then compared after the question. The
        // lock is released in between because systemctl may block, and a change must be able to
        // start meanwhile.
        generation = runs_generation_;
    }
    const TimerAnswer answer = ask_timer();
    std::lock_guard lock(runs_mutex_);
    runs_asked_ = false;
    // Checking changes_ would not be enough: a change may have both begun and ended while the
    // question ran. runs_asked_ is cleared before this return, or no later call could ask again.
    if (generation != runs_generation_) {
        return std::nullopt;
    }
    timer_answer_ = answer;
    // The minute counts from the arrival of the answer, on a clock that setting the system time
    // does not move.
    timer_answer_at_ = std::chrono::steady_clock::now();
    return answer;
}

TaskStanding SystemdUserTimer::standing(const fs::path& executable, DailyTime time) {
    const auto service = systemd_service_unit(executable);
    // The && chain keeps a failed service from being dereferenced, and an absent file compares
    // unequal to a text. If the files say 07:05 and 08:00 is asked about, this is false.
    const bool units_match = service && !unit_folder_.empty() &&
                             content_if_present(service_path()) == *service &&
                             content_if_present(timer_path()) == systemd_timer_unit(time) &&
                             entry_exists(enabled_link_path());
    // Fetched even when the files do not match, because Checking and NoManager take precedence
    // over Missing.
    const auto answer = timer_answer();
    if (!answer) {
        return TaskStanding::Checking;
    }
    if (*answer == TimerAnswer::NoManager) {
        return TaskStanding::NoManager;
    }
    return units_match && *answer == TimerAnswer::Runs ? TaskStanding::InPlace
                                                       : TaskStanding::Missing;
}

bool SystemdUserTimer::session_can_run() {
    const auto answer = timer_answer();
    return !answer || *answer != TimerAnswer::NoManager;
}

fs::path user_unit_folder() {
    const char* config = g_get_user_config_dir();
    // A relative folder is refused with an empty path, which schedule_daily() reports as an error
    // and remove() takes as nothing to do.
    if (config == nullptr || config[0] != '/') {
        return {};
    }
    return fs::path(config) / "systemd" / "user";
}

}  // namespace vellumtrack::platform

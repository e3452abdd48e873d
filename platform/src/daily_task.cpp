#include "daily_task.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "child_process.hpp"
#include "file_io.hpp"
#include "text.hpp"

namespace vellumtrack::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemctlName = "systemctl";
constexpr auto kOutputGrace = std::chrono::seconds(2);

// Inside a quoted ExecStart word: backslash escapes, "%" specifiers and "$" variables would all
// change the path, so each is written in its literal form.
std::string quoted_exec_word(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* variable = std::getenv("PATH");
    std::string_view entries = variable != nullptr ? variable : "";
    while (!entries.empty()) {
        const std::size_t end = entries.find(':');
        const std::string_view entry = entries.substr(0, end);
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        if (entry.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(entry) / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string failed(std::string_view cause) {
    return std::string(kTaskSchedulerFailedPrefix) + std::string(cause);
}

}  // namespace

std::string task_exit_code_message(std::string_view label, int code) {
    return std::string(label) + "に失敗しました（systemctl 終了コード " + std::to_string(code) +
           "）";
}

std::vector<std::string> schtasks_create_arguments(std::string_view executable_path,
                                                   std::string_view time) {
    return {
        "/Create", "/F",
        "/TN",     std::string(kScheduledTaskName),
        "/TR",     "\"" + std::string(executable_path) + "\" " + std::string(kScheduledRunArgument),
        "/SC",     "DAILY",
        "/ST",     std::string(time)};
}

std::vector<std::string> schtasks_query_arguments() {
    return {"/Query", "/TN", std::string(kScheduledTaskName)};
}

std::vector<std::string> schtasks_delete_arguments() {
    return {"/Delete", "/F", "/TN", std::string(kScheduledTaskName)};
}

core::Result<std::string, std::string> systemd_service_unit(const fs::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute()) {
        return core::err(std::string("実行ファイルのパスが絶対パスではありません"));
    }
    if (!core::is_valid_utf8(path) || has_control_character(path)) {
        return core::err(std::string("実行ファイルのパスに使用できない文字が含まれています"));
    }
    return "[Unit]\n"
           "Description=Vellumtrack scheduled run\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           quoted_exec_word(path) + " " + std::string(kScheduledRunArgument) + "\n";
}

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
    return [limit](const std::vector<std::string>& args) -> core::Result<ToolExit, std::string> {
        const auto program = find_on_path(kSystemctlName);
        if (!program) {
            return core::err(std::string("systemctl not found on PATH"));
        }
        auto finished = run_to_end(*program, args, limit, kOutputGrace);
        if (!finished) {
            return core::err(std::move(finished).error());
        }
        if (!finished->exit) {
            return core::err(std::string("systemctl did not finish in time"));
        }
        if (!finished->exit->code) {
            return core::err(std::string("systemctl was ended by a signal"));
        }
        return ToolExit{*finished->exit->code, std::move(finished->output),
                        std::move(finished->error)};
    };
}

SystemdUserTimer::SystemdUserTimer(fs::path unit_folder, TaskToolRunner systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

core::Status<std::string> SystemdUserTimer::call(std::vector<std::string> args,
                                                 std::string_view label) {
    args.insert(args.begin(), "--user");
    auto exit = systemctl_(args);
    if (!exit) {
        return core::err(failed(exit.error()));
    }
    if (exit->code != 0) {
        return core::err(task_exit_code_message(label, exit->code));
    }
    return {};
}

core::Status<std::string> SystemdUserTimer::schedule_daily(const fs::path& executable,
                                                           DailyTime time) {
    auto service = systemd_service_unit(executable);
    if (!service) {
        return core::err(failed(service.error()));
    }
    if (unit_folder_.empty()) {
        return core::err(failed("no unit folder"));
    }
    if (auto created = core::create_folders(unit_folder_); !created) {
        return core::err(failed(created.error().message()));
    }
    const std::pair<std::string_view, std::string> units[] = {
        {kServiceUnitName, std::move(service).value()},
        {kTimerUnitName, systemd_timer_unit(time)},
    };
    for (const auto& [name, text] : units) {
        const fs::path target = unit_folder_ / name;
        fs::path temp = target;
        temp += ".tmp";
        if (auto written = core::replace_file_via(target, temp, text); !written) {
            return core::err(failed(written.error().message()));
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

core::Status<std::string> SystemdUserTimer::remove() {
    const fs::path timer = unit_folder_ / kTimerUnitName;
    const fs::path service = unit_folder_ / kServiceUnitName;
    std::error_code error;
    const bool timer_exists = fs::exists(fs::symlink_status(timer, error));
    const bool service_exists = fs::exists(fs::symlink_status(service, error));
    if (unit_folder_.empty() || (!timer_exists && !service_exists)) {
        return {};
    }
    if (timer_exists) {
        if (auto done = call({"disable", "--now", std::string(kTimerUnitName)}, kDeleteTaskLabel);
            !done) {
            return done;
        }
    }
    for (const fs::path& file : {timer, service}) {
        fs::remove(file, error);
        if (error) {
            return core::err(failed(error.message()));
        }
    }
    return call({"daemon-reload"}, kDeleteTaskLabel);
}

fs::path user_unit_folder() {
    const char* config = g_get_user_config_dir();
    if (config == nullptr || config[0] != '/') {
        return {};
    }
    return fs::path(config) / "systemd" / "user";
}

}  // namespace vellumtrack::platform

// The real executable, started as a user would, inside the test session with folders of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patience.hpp"
#include "test_support.hpp"

extern char** environ;

namespace vellumtrack::app {
namespace launching {

using namespace std::chrono_literals;

// The cap on one step of the program's (a start, a window shown, an answer).
inline std::chrono::milliseconds step_limit() {
    return core::testing::patience(90s);
}

// The environment of this process with some variables replaced.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) {
            out.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// One run of the program with its two output streams collected as they come.
class Launch {
  public:
    // `wrapper`: a command line that starts the program itself, the arguments appended.
    Launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::vector<std::string>& wrapper = {}) {
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (const auto& word : wrapper) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        if (wrapper.empty()) {
            argv.push_back(const_cast<char*>(VT_EXECUTABLE));
        }
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // A group of its own, so that the engine's helper processes go with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> envp;
        for (const auto& entry : env) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { collect(fd, output_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, error_); });
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch() {
        ::kill(-pid_, SIGKILL);
        if (!exit_code_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (auto& reader : readers_) {
            reader.join();
        }
    }

    pid_t pid() const { return pid_; }

    // True once standard output (or error) holds `text`.
    bool wait_for_output(const std::string& text, bool on_error = false,
                         std::chrono::steady_clock::duration limit = step_limit()) {
        return wait_until(
            [&](const std::string& out, const std::string& err) {
                return (on_error ? err : out).find(text) != std::string::npos;
            },
            limit);
    }

    // True once `done` holds for the two streams; it is asked again as output arrives.
    bool wait_until(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(output_, error_); });
    }

    // The exit code once the program has ended by itself (a signal gives -1); none in time.
    std::optional<int> wait_for_exit(std::chrono::steady_clock::duration limit = step_limit()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

    bool running() {
        if (exit_code_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    void collect(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string error_;
    std::vector<std::thread> readers_;
};

// Folders and an application id of the test's own, so that tests running side by side never
// meet as instances of each other, nor in one Downloads folder, into which each would export the
// same note under the same name.
struct Session {
    core::testing::TempFolder home;
    std::filesystem::path config = home / "config";
    std::filesystem::path data = home / "data";
    std::filesystem::path app_data = data / "app.vellumtrack.desktop";
    std::filesystem::path app_config = config / "app.vellumtrack.desktop";

    std::vector<std::string> env(const std::map<std::string, std::string>& more = {}) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parameterised test's name has a slash, which no application id may hold.
        std::string test_name = test->name();
        std::replace(test_name.begin(), test_name.end(), '/', '_');
        std::map<std::string, std::string> overrides = {
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"VELLUMTRACK_APP_ID", std::string("app.vellumtrack.starttest.") + test_name + ".p" +
                                       std::to_string(::getpid())},
            {"VELLUMTRACK_TEST_TRACE", "1"},
        };
        for (const auto& [name, value] : more) {
            overrides[name] = value;
        }
        return environment_with(overrides);
    }
};

// The desktop's notifications as they travel over the session bus, whoever shows them.
class NotificationWatch {
  public:
    explicit NotificationWatch(const std::vector<std::string>& env)
        : monitor_(
              {}, env,
              {"/usr/bin/dbus-monitor", "--session",
               "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}) {
        // The bus greets every connection; from then on the monitor sees every call.
        EXPECT_TRUE(monitor_.wait_for_output("NameAcquired")) << monitor_.error();
    }
    bool wait_for(const std::string& text,
                  std::chrono::steady_clock::duration limit = step_limit()) {
        return monitor_.wait_for_output(text, false, limit);
    }
    std::string seen() { return monitor_.output(); }

  private:
    Launch monitor_;
};

inline std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t found = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

}  // namespace launching
}  // namespace vellumtrack::app

// The real executable, started as a user would, inside the test session with folders of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace vellumtrack::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 90s;

// The environment of this process with some variables replaced.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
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

    // True once standard output (or error) holds `text`.
    bool wait_for_output(const std::string& text, bool on_error = false) {
        std::unique_lock lock(mutex_);
        const std::string& stream = on_error ? error_ : output_;
        return changed_.wait_for(lock, kPatience,
                                 [&] { return stream.find(text) != std::string::npos; });
    }

    // The exit code once the program has ended by itself (a signal gives -1); none in time.
    std::optional<int> wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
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
// meet as instances of each other.
struct Session {
    core::testing::TempFolder home;
    std::filesystem::path config = home / "config";
    std::filesystem::path data = home / "data";
    std::filesystem::path app_data = data / "app.vellumtrack.desktop";
    std::filesystem::path app_config = config / "app.vellumtrack.desktop";

    std::vector<std::string> env(const std::map<std::string, std::string>& more = {}) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::map<std::string, std::string> overrides = {
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"VELLUMTRACK_APP_ID", std::string("app.vellumtrack.starttest.") + test->name() + ".p" +
                                       std::to_string(::getpid())},
            {"VELLUMTRACK_TEST_TRACE", "1"},
        };
        for (const auto& [name, value] : more) {
            overrides[name] = value;
        }
        return environment_with(overrides);
    }
};

std::set<std::string> table_names(const std::filesystem::path& database) {
    std::set<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1,
                           &statement, nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return names;
}

TEST(Start, OpensTheLedgerShowsTheMainWindowAndTakesOverASecondLaunch) {
    Session session;
    Launch first({"--scheduled-run"}, session.env());

    // The placeholder page asks for the settings once it has loaded in the main window.
    ASSERT_TRUE(first.wait_for_output("[trace] command load_settings resolved"))
        << first.output() << first.error();
    const auto tables = table_names(session.app_data / "processing-ledger.sqlite3");
    EXPECT_TRUE(tables.contains("notes") && tables.contains("schedule_runs"));
    EXPECT_TRUE(std::filesystem::is_directory(session.app_config));
    EXPECT_FALSE(std::filesystem::exists(session.app_config / "settings.json"));

    Launch second({"vellumtrack://settings"}, session.env());
    EXPECT_EQ(second.wait_for_exit(), 0) << second.error();
    EXPECT_TRUE(first.wait_for_output("[trace] event deep-link \"settings\""))
        << first.output() << first.error();
    EXPECT_TRUE(first.running());
    // The second launch never started a program of its own.
    EXPECT_EQ(second.output(), "");
    // The schedule is off by default, so the scheduled run of the first launch did nothing.
    EXPECT_FALSE(first.error().find("[hinotes]") != std::string::npos) << first.error();
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t found = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

// The hand-over travels over the user's own session bus, which admits no other user: a launch by
// another user never reaches the running program.
TEST(Start, ALaunchByAnotherUserHandsNothingOver) {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to launch as another user";
    }
    Session session;
    Launch first({}, session.env());
    ASSERT_TRUE(first.wait_for_output("[trace] command load_settings resolved"))
        << first.output() << first.error();

    // The executable's folder may be closed to other users; a copy in an open one is not.
    core::testing::TempFolder open_folder;
    std::filesystem::permissions(open_folder.path(), std::filesystem::perms(0755));
    const auto copy = open_folder / "vellumtrack";
    std::filesystem::copy_file(VT_EXECUTABLE, copy);
    {
        Launch stranger({"vellumtrack://settings"}, session.env(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         copy.string()});
        EXPECT_TRUE(stranger.wait_for_exit().has_value());
    }
    // A launch of the same user afterwards: its link is the only one the program sees.
    Launch second({"vellumtrack://settings"}, session.env());
    EXPECT_EQ(second.wait_for_exit(), 0) << second.error();
    EXPECT_TRUE(first.wait_for_output("[trace] event deep-link \"settings\""));
    EXPECT_EQ(count(first.output(), "[trace] event deep-link"), 1u) << first.output();
    EXPECT_TRUE(first.running());
}

TEST(Start, FailuresBeforeTheWindowEndTheProcessWithTheirText) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool broken_ledger;
        int exit_code;  // -1: any code but 0
        const char* error;
    };
    const Case cases[] = {
        {"ledger file that is no database", {}, true, -1, "処理履歴データベースを開けません: "},
        {"HiNotes origin over plain http",
         {{"VELLUMTRACK_HINOTES_ORIGIN", "http://hinotes.hidock.com"}},
         false,
         101,
         "HiNotes のオリジンが不正です: http://hinotes.hidock.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        const std::string garbage(4096, 'x');
        if (c.broken_ledger) {
            std::filesystem::create_directories(session.app_data);
            core::testing::put(session.app_data / "processing-ledger.sqlite3", garbage);
        }
        Launch launch({}, session.env(c.env));
        const auto code = launch.wait_for_exit();
        ASSERT_TRUE(code.has_value());
        if (c.exit_code < 0) {
            EXPECT_NE(*code, 0);
        } else {
            EXPECT_EQ(*code, c.exit_code);
        }
        // The exit may be seen before the reader has taken the last line off the pipe.
        EXPECT_TRUE(launch.wait_for_output(c.error, /*on_error=*/true)) << launch.error();
        EXPECT_EQ(launch.output().find("[trace] command"), std::string::npos);
        if (c.broken_ledger) {
            EXPECT_EQ(core::testing::slurp(session.app_data / "processing-ledger.sqlite3"),
                      garbage);
            EXPECT_FALSE(std::filesystem::exists(session.app_config / "settings.json"));
        }
    }
}

}  // namespace
}  // namespace vellumtrack::app

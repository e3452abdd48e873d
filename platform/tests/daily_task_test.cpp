#include "daily_task.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "process_test_support.hpp"
#include "test_support.hpp"

namespace vellumtrack::platform {
namespace {

namespace fs = std::filesystem;
using core::testing::slurp;
using core::testing::TempFolder;
using Args = std::vector<std::string>;

const std::string kTimer(kTimerUnitName);
const std::string kService(kServiceUnitName);

TEST(SchtasksArguments, AreTheWindowsTaskCallsWordForWord) {
    EXPECT_EQ(schtasks_create_arguments("C:\\Program Files\\Vellumtrack\\vellumtrack.exe", "07:30"),
              (Args{"/Create", "/F", "/TN", "Vellumtrack_ScheduledRun", "/TR",
                    "\"C:\\Program Files\\Vellumtrack\\vellumtrack.exe\" --scheduled-run", "/SC",
                    "DAILY", "/ST", "07:30"}));
    // The time goes over exactly as stored.
    EXPECT_EQ(schtasks_create_arguments("x.exe", "+7:05").back(), "+7:05");
    EXPECT_EQ(schtasks_query_arguments(), (Args{"/Query", "/TN", "Vellumtrack_ScheduledRun"}));
    EXPECT_EQ(schtasks_delete_arguments(),
              (Args{"/Delete", "/F", "/TN", "Vellumtrack_ScheduledRun"}));
}

TEST(TaskExitCodeMessage, NamesTheStepAndTheSignedCode) {
    EXPECT_EQ(task_exit_code_message(kRegisterTaskLabel, 1),
              "定期実行タスクの登録に失敗しました（systemctl 終了コード 1）");
    EXPECT_EQ(task_exit_code_message(kDeleteTaskLabel, -2147024891),
              "定期実行タスクの削除に失敗しました（systemctl 終了コード -2147024891）");
}

TEST(SystemdUnits, TimerFiresDailyAtTheLocalTime) {
    EXPECT_EQ(systemd_timer_unit({7, 5}),
              "[Unit]\n"
              "Description=Vellumtrack scheduled run\n"
              "\n"
              "[Timer]\n"
              "OnCalendar=*-*-* 07:05:00\n"
              "AccuracySec=1s\n"
              "Unit=Vellumtrack_ScheduledRun.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n");
    EXPECT_NE(systemd_timer_unit({23, 59}).find("OnCalendar=*-*-* 23:59:00\n"), std::string::npos);
}

TEST(SystemdUnits, ServiceStartsTheExecutableWithTheScheduledRunArgument) {
    auto unit = systemd_service_unit("/opt/vellumtrack/vellumtrack");
    ASSERT_TRUE(unit.ok()) << unit.error();
    EXPECT_EQ(*unit,
              "[Unit]\n"
              "Description=Vellumtrack scheduled run\n"
              "\n"
              "[Service]\n"
              "ExecStart=\"/opt/vellumtrack/vellumtrack\" --scheduled-run\n");
}

TEST(SystemdUnits, PathCharactersThatSystemdWouldReadAreWrittenLiterally) {
    struct Case {
        const char* path;
        const char* exec_word;
    };
    const Case cases[] = {
        {"/home/a b/vt", "\"/home/a b/vt\""},
        {"/home/100%/vt", "\"/home/100%%/vt\""},
        {"/home/$HOME/vt", "\"/home/$$HOME/vt\""},
        {"/home/q\"uote/vt", "\"/home/q\\\"uote/vt\""},
        {"/home/back\\slash/vt", "\"/home/back\\\\slash/vt\""},
        {"/home/ユーザー/vt", "\"/home/ユーザー/vt\""},
    };
    for (const Case& item : cases) {
        auto unit = systemd_service_unit(item.path);
        ASSERT_TRUE(unit.ok()) << item.path;
        EXPECT_NE(unit->find(std::string("ExecStart=") + item.exec_word + " --scheduled-run\n"),
                  std::string::npos)
            << *unit;
    }
}

TEST(SystemdUnits, PathsAUnitCannotCarryAreRefused) {
    for (const std::string& path :
         {std::string("vellumtrack"), std::string("/a\nExecStart=/x"), std::string("/a\rb"),
          std::string("/a\x7f"), std::string("/a\xff\xfe")}) {
        EXPECT_FALSE(systemd_service_unit(path).ok()) << path;
    }
}

// Records every call and answers from a script of exit codes (0 once the script runs out).
struct RecordingSystemctl {
    std::vector<Args> calls;
    std::vector<int> codes;
    std::optional<std::string> failure;

    TaskToolRunner runner() {
        return [this](const Args& args) -> core::Result<ToolExit, std::string> {
            calls.push_back(args);
            if (failure) {
                return core::err(*failure);
            }
            const int code = calls.size() <= codes.size() ? codes[calls.size() - 1] : 0;
            return ToolExit{code, "ignored", "ignored"};
        };
    }
};

class SystemdTimer : public ::testing::Test {
  protected:
    fs::path units() const { return temp_ / "systemd" / "user"; }
    SystemdUserTimer timer() { return SystemdUserTimer(units(), systemctl_.runner()); }

    TempFolder temp_;
    RecordingSystemctl systemctl_;
};

TEST_F(SystemdTimer, ScheduleWritesBothUnitsThenEnablesAndRestartsTheTimer) {
    auto done = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(slurp(units() / kTimer), systemd_timer_unit({6, 45}));
    EXPECT_EQ(slurp(units() / kService), systemd_service_unit("/opt/vt").value());
    EXPECT_EQ(systemctl_.calls, (std::vector<Args>{{"--user", "daemon-reload"},
                                                   {"--user", "enable", kTimer},
                                                   {"--user", "restart", kTimer}}));

    // A new time replaces the old units.
    ASSERT_TRUE(timer().schedule_daily("/opt/vt", {21, 0}).ok());
    EXPECT_EQ(slurp(units() / kTimer), systemd_timer_unit({21, 0}));
    EXPECT_FALSE(fs::exists(units() / (kTimer + ".tmp")));
}

TEST_F(SystemdTimer, FailuresAnswerTheSchedulerTexts) {
    systemctl_.codes = {0, 4};
    auto refused = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "定期実行タスクの登録に失敗しました（systemctl 終了コード 4）");
    EXPECT_EQ(systemctl_.calls.size(), 2u);

    systemctl_ = {};
    systemctl_.failure = "systemctl not found on PATH";
    auto unstarted = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_FALSE(unstarted.ok());
    EXPECT_EQ(unstarted.error(),
              "systemd ユーザータイマーの呼び出しに失敗しました: systemctl not found on PATH");

    systemctl_ = {};
    auto bad_path =
        SystemdUserTimer(temp_ / "other", systemctl_.runner()).schedule_daily("/opt/a\nb", {6, 45});
    ASSERT_FALSE(bad_path.ok());
    EXPECT_TRUE(bad_path.error().starts_with(kTaskSchedulerFailedPrefix)) << bad_path.error();
    EXPECT_FALSE(fs::exists(temp_ / "other"));
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdTimer, RemoveWithoutUnitsDoesNothing) {
    ASSERT_TRUE(timer().remove().ok());
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdTimer, RemoveDisablesTheTimerAndDeletesBothUnits) {
    ASSERT_TRUE(timer().schedule_daily("/opt/vt", {6, 45}).ok());
    systemctl_.calls.clear();
    auto removed = timer().remove();
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(systemctl_.calls, (std::vector<Args>{{"--user", "disable", "--now", kTimer},
                                                   {"--user", "daemon-reload"}}));
    EXPECT_FALSE(fs::exists(units() / kTimer));
    EXPECT_FALSE(fs::exists(units() / kService));
}

TEST_F(SystemdTimer, RefusedDisableKeepsTheUnits) {
    ASSERT_TRUE(timer().schedule_daily("/opt/vt", {6, 45}).ok());
    systemctl_ = {};
    systemctl_.codes = {1};
    auto removed = timer().remove();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "定期実行タスクの削除に失敗しました（systemctl 終了コード 1）");
    EXPECT_TRUE(fs::exists(units() / kTimer));
}

// Puts `folder` alone on PATH for the test's length.
class ScopedPath {
  public:
    explicit ScopedPath(const fs::path& folder) {
        if (const char* old = std::getenv("PATH")) {
            old_ = old;
        }
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    std::optional<std::string> old_;
};

TEST(SystemctlRunner, RunsTheSystemctlFoundOnPathWithEachArgumentApart) {
    TempFolder temp;
    fs::create_directories(temp / "bin");
    const fs::path log = temp / "args";
    testing::write_script(
        temp / "bin" / "systemctl",
        "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + log.string() + "'\nexit 3");
    ScopedPath path(temp / "bin");

    auto exit = systemctl_runner()({"--user", "enable", "a b.timer"});
    ASSERT_TRUE(exit.ok()) << exit.error();
    EXPECT_EQ(exit->code, 3);
    EXPECT_EQ(slurp(log), "[--user][enable][a b.timer]");
}

TEST(SystemctlRunner, NoSystemctlOnPathIsAFailureToStart) {
    TempFolder temp;
    ScopedPath path(temp.path());
    auto exit = systemctl_runner()({"--user", "daemon-reload"});
    ASSERT_FALSE(exit.ok());
    EXPECT_EQ(exit.error(), "systemctl not found on PATH");
}

}  // namespace
}  // namespace vellumtrack::platform

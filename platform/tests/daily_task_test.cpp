/*
 * Tests the daily schedule from the unit texts up to the calls of systemctl. The texts are
 * compared literally and also given to systemd-analyze. The fixture's tests then let
 * SystemdUserTimer write real unit files into a temporary folder, while a recorder stands in for
 * systemctl, keeps the calls and answers with scripted exit codes. Since that recorder changes no
 * files, a test that needs the timer enabled makes the link itself. The last tests run a script or
 * the real systemctl through PATH, with the environment changed for their length.
 */
#include "daily_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "failure_kind.hpp"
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

TEST(TaskExitCodeMessage, NamesTheStepAndTheSignedCode) {
    EXPECT_EQ(task_exit_code_message(kRegisterTaskLabel, 1),
              "定期実行タスクの登録に失敗しました（systemctl 終了コード 1）");
    // A negative code must keep its sign in the message and not turn into a large unsigned number.
    EXPECT_EQ(task_exit_code_message(kDeleteTaskLabel, -2147024891),
              "定期実行タスクの削除に失敗しました（systemctl 終了コード -2147024891）");
}

TEST(SystemdUnits, TimerFiresDailyAtTheLocalTime) {
    // Hour and minute are padded to two digits: {7, 5} becomes 07:05:00.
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

// Paths that a user's install may really have, and how each stands in the service. systemd
// takes the executable's path literally but for "%" specifiers.
struct CarriedPath {
    // The folder's name as it is on disk.
    const char* folder;
    // The same name as it must stand inside the quotes of ExecStart.
    const char* exec_folder;
};
// Only "100%" changes, to "100%%", because systemd would read a single "%" as the start of a
// specifier. "$HOME" and "${X}y" must stay as they are, neither expanded nor escaped.
const CarriedPath kCarriedPaths[] = {
    {"a b", "a b"},     {"100%", "100%%"},        {"$HOME", "$HOME"},
    {"${X}y", "${X}y"}, {"ユーザー", "ユーザー"}, {"semi;colon", "semi;colon"},
    {"#hash", "#hash"}, {"star*", "star*"},       {"-dash", "-dash"},
    {"at@x", "at@x"},   {"{brace}", "{brace}"},   {"~tilde", "~tilde"},
};

TEST(SystemdUnits, PathCharactersAreWrittenSoThatSystemdReadsThePathBack) {
    for (const CarriedPath& item : kCarriedPaths) {
        auto unit = systemd_service_unit(std::string("/opt/") + item.folder + "/vt");
        ASSERT_TRUE(unit.ok()) << item.folder << ": " << unit.error();
        EXPECT_NE(unit->find(std::string("ExecStart=\"/opt/") + item.exec_folder +
                             "/vt\" --scheduled-run\n"),
                  std::string::npos)
            << *unit;
    }
}

TEST(SystemdUnits, PathsThatSystemdRefusesAreRefusedBeforeAnyUnitIsWritten) {
    // The line break is the sharpest case: written out as it is, "/a\nExecStart=/x" would add a
    // second ExecStart line to the unit. The last path holds bytes that are not UTF-8.
    for (const std::string& path :
         {std::string("/q\"uote/vt"), std::string("/apo's/vt"), std::string("/back\\slash/vt"),
          std::string("/tab\tx/vt"), std::string("/a\nExecStart=/x"), std::string("/a\rb"),
          std::string("/a\x7f"), std::string("/a\xff\xfe/vt")}) {
        auto unit = systemd_service_unit(path);
        ASSERT_FALSE(unit.ok()) << path;
        EXPECT_EQ(unit.error(), kExecutablePathUnusableText) << path;
    }
    // A relative path gets its own text, so the two reasons for refusal stay distinguishable.
    auto relative = systemd_service_unit("vellumtrack");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), kExecutablePathNotAbsoluteText);
}

// systemd itself reads each unit: the executable must be found at its real path.
TEST(SystemdUnits, SystemdAcceptsTheUnitsForEveryCarriedPath) {
    const auto analyze = std::filesystem::path("/usr/bin/systemd-analyze");
    ASSERT_TRUE(fs::exists(analyze)) << "systemd-analyze is missing: run scripts/install-deps.sh";
    TempFolder temp;
    for (const CarriedPath& item : kCarriedPaths) {
        SCOPED_TRACE(item.folder);
        const fs::path folder = temp / "install" / item.folder;
        fs::create_directories(folder);
        // The script is never run; it has to exist and be executable because verify looks for the
        // command that ExecStart names.
        testing::write_script(folder / "vt", "exit 0");
        const fs::path units = temp / "units";
        fs::create_directories(units);
        auto service = systemd_service_unit(folder / "vt");
        ASSERT_TRUE(service.ok()) << service.error();
        // Each pass overwrites the same two unit files, so verify sees the units of the current
        // path alone.
        core::testing::put(units / kService, *service);
        core::testing::put(units / kTimer, systemd_timer_unit({6, 45}));

        auto verified =
            run_to_end(analyze, {"verify", (units / kTimer).string(), (units / kService).string()},
                       std::chrono::seconds(60), std::chrono::seconds(5));
        ASSERT_TRUE(verified.ok()) << verified.error();
        ASSERT_TRUE(verified->exit.has_value());
        EXPECT_EQ(verified->exit->code, 0) << verified->error;
        // A warning printed beside exit code 0 must fail the test too, so both streams have to be
        // empty.
        EXPECT_EQ(verified->output + verified->error, "");
    }
}

// Records every call and answers from a script of exit codes (0 once the script runs out).
struct RecordingSystemctl {
    std::vector<Args> calls;
    // The nth entry answers the nth call since the last reset: {0, 0, 0, 4} accepts three calls
    // and refuses the fourth.
    std::vector<int> codes;
    // While set, it answers each call in place of the codes; the call is recorded all the same.
    std::optional<ToolFailure> failure;

    // The runner holds a pointer to this recorder, so the recorder must outlive the timers made
    // with it. Assigning {} to the recorder resets it in place, and a timer made earlier sees the
    // new script.
    TaskToolRunner runner() {
        return [this](const Args& args) -> core::Result<ToolExit, ToolFailure> {
            calls.push_back(args);
            if (failure) {
                return core::err(*failure);
            }
            // The current call is already in the list, so its index is the size less one. With
            // codes {0, 1} the second call gets codes[1] = 1, and the third finds 3 > 2 and gets
            // 0.
            const int code = calls.size() <= codes.size() ? codes[calls.size() - 1] : 0;
            return ToolExit{code, "ignored", "ignored"};
        };
    }
};

// The first call of both registering and removing: its exit code tells whether a user manager
// answers at all.
const Args kProbe{"--user", "show-environment"};
const Args kReload{"--user", "daemon-reload"};
// Copies kTimer while the program starts, so kTimer has to stay defined above it in this file.
const Args kDisable{"--user", "disable", "--now", kTimer};

// Gives each test its own unit folder and recorder. What passes from one timer() to the next is
// the files on disk and the recorder's state, nothing inside the timer object.
class SystemdTimer : public ::testing::Test {
  protected:
    fs::path units() const { return temp_ / "systemd" / "user"; }
    // The place where systemctl enable puts its link for a unit with WantedBy=timers.target.
    fs::path enabled_link() const { return units() / "timers.target.wants" / kTimer; }
    // Makes a new timer at each call, which has no earlier answer of the manager in memory. Tests
    // of the remembered answer must hold on to one object instead.
    SystemdUserTimer timer() { return SystemdUserTimer(units(), systemctl_.runner()); }

    // The units of a schedule at 06:45, enabled as systemctl would enable them.
    void install_units() {
        // Drops a script or failure set earlier, which would otherwise make this registration
        // fail.
        systemctl_ = {};
        ASSERT_TRUE(timer().schedule_daily("/opt/vt", {6, 45}).ok());
        fs::create_directories(enabled_link().parent_path());
        // Throws if the link is already there, so a test that installs repeatedly has to clear the
        // folder in between.
        fs::create_symlink(units() / kTimer, enabled_link());
        // The test's own calls are counted from here. Codes and failures must therefore be set
        // after install_units(), or this line discards them.
        systemctl_ = {};
    }
    // Folders may stay behind, files may not. A leftover enable link counts as a file even when
    // its target is gone, since it does not resolve to a directory.
    bool unit_folder_is_empty() const {
        return !fs::exists(units()) ||
               std::all_of(fs::recursive_directory_iterator(units()),
                           fs::recursive_directory_iterator(),
                           [](const fs::directory_entry& entry) { return entry.is_directory(); });
    }

    TempFolder temp_;
    RecordingSystemctl systemctl_;
};

TEST_F(SystemdTimer, ScheduleWritesBothUnitsThenEnablesAndRestartsTheTimer) {
    auto done = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(slurp(units() / kTimer), systemd_timer_unit({6, 45}));
    EXPECT_EQ(slurp(units() / kService), systemd_service_unit("/opt/vt").value());
    // The reload comes before enable and restart so that the manager knows the new files, and the
    // restart makes a timer that already runs take up the new time.
    EXPECT_EQ(systemctl_.calls,
              (std::vector<Args>{
                  kProbe, kReload, {"--user", "enable", kTimer}, {"--user", "restart", kTimer}}));

    // A new time replaces the old units.
    ASSERT_TRUE(timer().schedule_daily("/opt/vt", {21, 0}).ok());
    EXPECT_EQ(slurp(units() / kTimer), systemd_timer_unit({21, 0}));
    // No temporary file may remain beside the unit after it was replaced.
    EXPECT_FALSE(fs::exists(units() / (kTimer + ".tmp")));
}

TEST_F(SystemdTimer, AFailedFirstRegistrationLeavesNothingBehind) {
    // Each step of the registration refused in turn.
    for (std::size_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        systemctl_ = {};
        systemctl_.codes.assign(failing, 0);
        systemctl_.codes.push_back(4);
        auto refused = timer().schedule_daily("/opt/vt", {6, 45});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "定期実行タスクの登録に失敗しました（systemctl 終了コード 4）");
        EXPECT_TRUE(unit_folder_is_empty());
        // The reload has to follow the deletion of the files, or the manager would still hold the
        // units that were taken back.
        EXPECT_EQ(systemctl_.calls.back(), kReload);
        EXPECT_NE(std::find(systemctl_.calls.begin(), systemctl_.calls.end(), kDisable),
                  systemctl_.calls.end());
    }
    // ... so that switching the schedule off afterwards has nothing to do.
    systemctl_ = {};
    ASSERT_TRUE(timer().remove().ok());
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdTimer, AFailedNewTimeKeepsTheEarlierTask) {
    install_units();
    // The fourth call is the restart, so the new files are already written and enabled when the
    // refusal comes.
    systemctl_.codes = {0, 0, 0, 4};
    ASSERT_FALSE(timer().schedule_daily("/opt/vt", {21, 0}).ok());
    EXPECT_EQ(slurp(units() / kTimer), systemd_timer_unit({6, 45}));
    EXPECT_EQ(slurp(units() / kService), systemd_service_unit("/opt/vt").value());
    EXPECT_TRUE(fs::is_symlink(enabled_link()));
    // Disabling is right only for a first registration; here it would switch off the task that was
    // running before.
    EXPECT_EQ(std::find(systemctl_.calls.begin(), systemctl_.calls.end(), kDisable),
              systemctl_.calls.end());
    EXPECT_EQ(systemctl_.calls.back(), kReload);
    EXPECT_FALSE(fs::exists(units() / (kTimer + ".tmp")));
}

TEST_F(SystemdTimer, FailuresToCallSystemctlAnswerTheirTexts) {
    // Kind::Failed carries the tool's own text into the message, unlike NotFound, which has a
    // fixed text.
    systemctl_.failure = ToolFailure{ToolFailure::Kind::Failed, "systemctl did not finish in time"};
    auto unanswered = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error(),
              "systemd ユーザータイマーの呼び出しに失敗しました: systemctl did not finish in time");
    EXPECT_TRUE(unit_folder_is_empty());

    systemctl_ = {};
    auto bad_path = timer().schedule_daily("/opt/a\"b/vt", {6, 45});
    ASSERT_FALSE(bad_path.ok());
    EXPECT_EQ(bad_path.error(), kExecutablePathUnusableText);
    // The path is checked before anything else happens: no folder is made and systemctl is not
    // called.
    EXPECT_FALSE(fs::exists(units()));
    EXPECT_TRUE(systemctl_.calls.empty());
}

// A unit folder that cannot be made is told by the failure's kind, the system's text left to the
// log.
TEST_F(SystemdTimer, AUnitFolderThatCannotBeMadeIsToldInJapanese) {
    // A plain file stands where the parent of the unit folder belongs, so the folder cannot be
    // created below it.
    core::testing::put(temp_ / "systemd", "a file where a folder should be");
    auto refused = timer().schedule_daily("/opt/vt", {6, 45});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::string(kTaskSchedulerFailedPrefix) +
                                   core::failure_message(core::FailureKind::Missing));
}

// A session without systemctl or without a user manager (no systemd user session, a container,
// some window managers): the schedule cannot be switched on, and switching it off still works.
TEST_F(SystemdTimer, WithoutAUserManagerOnlyTheScheduleIsRefused) {
    struct Case {
        std::optional<ToolFailure> failure;
        std::vector<int> codes;
        std::string_view text;
    };
    // Two ways to have no manager: systemctl cannot be started at all, or it runs and the probe
    // ends with 1.
    const Case cases[] = {
        {ToolFailure{ToolFailure::Kind::NotFound, "systemctl not found on PATH"},
         {},
         kSystemctlMissingText},
        {std::nullopt, {1}, kNoUserManagerText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        systemctl_ = {};
        systemctl_.failure = c.failure;
        systemctl_.codes = c.codes;
        auto refused = timer().schedule_daily("/opt/vt", {6, 45});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.text);
        EXPECT_TRUE(unit_folder_is_empty());
        // Registration stops at the probe, before it writes a file, so there is nothing to take
        // back.
        EXPECT_EQ(systemctl_.calls, std::vector<Args>{kProbe});

        // Units left from a session that had a manager go without one.
        install_units();
        // install_units() has cleared the recorder, so the case's answers are set a second time.
        systemctl_.failure = c.failure;
        systemctl_.codes = c.codes;
        auto removed = timer().remove();
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_TRUE(unit_folder_is_empty());
        EXPECT_FALSE(fs::is_symlink(enabled_link()));
        // Without a manager there is no one to disable or reload for; the files and the link are
        // deleted directly.
        EXPECT_EQ(systemctl_.calls, std::vector<Args>{kProbe});
    }
}

// Whether a schedule could be switched on here is known before there is one, from the same
// answer of the manager that the standing keeps.
TEST_F(SystemdTimer, WhetherTheSessionCanRunATaskNeedsNoSchedule) {
    const Args is_active{"--user", "is-active", "--quiet", kTimer};
    struct Case {
        const char* name;
        std::optional<ToolFailure> failure;
        std::vector<int> codes;
        bool can_run;
        std::vector<Args> calls;
    };
    // An is-active that ends with 3 does not tell a stopped timer from an absent manager, so the
    // probe decides: its 0 means that a task can run. With {1, 1} the probe is refused as well. A
    // systemctl that is not found settles it without a probe.
    const Case cases[] = {
        {"a manager that answers", std::nullopt, {3}, true, {is_active, kProbe}},
        {"no user manager", std::nullopt, {1, 1}, false, {is_active, kProbe}},
        {"no systemctl",
         ToolFailure{ToolFailure::Kind::NotFound, "not found"},
         {},
         false,
         {is_active}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        systemctl_ = {};
        systemctl_.failure = c.failure;
        systemctl_.codes = c.codes;
        auto asked = timer();
        EXPECT_EQ(asked.session_can_run(), c.can_run);
        // Asked again on the same object, the answer comes from memory: the expected calls below
        // hold a single round.
        EXPECT_EQ(asked.session_can_run(), c.can_run);
        EXPECT_EQ(systemctl_.calls, c.calls);
        EXPECT_TRUE(unit_folder_is_empty());
    }
}

TEST_F(SystemdTimer, RemoveWithoutUnitsDoesNothing) {
    ASSERT_TRUE(timer().remove().ok());
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdTimer, RemoveDisablesTheTimerAndDeletesBothUnits) {
    install_units();
    auto removed = timer().remove();
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The timer is disabled while its files still exist, and the reload comes after they are
    // deleted. The recorder removes no link, so the empty folder also shows that remove() takes
    // the link away itself.
    EXPECT_EQ(systemctl_.calls, (std::vector<Args>{kProbe, kDisable, kReload}));
    EXPECT_TRUE(unit_folder_is_empty());
}

TEST_F(SystemdTimer, RefusedDisableKeepsTheUnits) {
    install_units();
    // The probe is answered and the disable refused. The files must then stay, as the timer may
    // still be running from them.
    systemctl_.codes = {0, 1};
    auto removed = timer().remove();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "定期実行タスクの削除に失敗しました（systemctl 終了コード 1）");
    EXPECT_TRUE(fs::exists(units() / kTimer));
}

// In place only while the units are those of the asked schedule, the timer is enabled, and the
// user's manager says that it runs; without a manager nothing is, whatever the files.
TEST_F(SystemdTimer, OnlyTheScheduleThatTheManagerRunsIsInPlace) {
    const Args is_active{"--user", "is-active", "--quiet", kTimer};
    using enum TaskStanding;
    struct Case {
        const char* name;
        std::function<void()> change;  // after the units of 06:45 for /opt/vt are installed
        fs::path executable;
        DailyTime time;
        TaskStanding standing;
        std::vector<Args> calls;
    };
    // The manager is asked even where the files alone already rule the schedule out, as with
    // another time. A stopped timer with a manager that answers the probe is Missing; a refused
    // probe or no systemctl is NoManager.
    const std::vector<Case> cases = {
        {"as registered", [] {}, "/opt/vt", {6, 45}, InPlace, {is_active}},
        {"another time", [] {}, "/opt/vt", {21, 0}, Missing, {is_active}},
        {"another executable", [] {}, "/opt/other/vt", {6, 45}, Missing, {is_active}},
        {"timer not running",
         [this] { systemctl_.codes = {3}; },
         "/opt/vt",
         {6, 45},
         Missing,
         {is_active, kProbe}},
        {"no user manager",
         [this] {
             systemctl_.codes = {1, 1};
         },
         "/opt/vt",
         {6, 45},
         NoManager,
         {is_active, kProbe}},
        {"no systemctl",
         [this] {
             systemctl_.failure = ToolFailure{ToolFailure::Kind::NotFound, "not found"};
         },
         "/opt/vt",
         {6, 45},
         NoManager,
         {is_active}},
        {"not enabled",
         [this] { fs::remove(enabled_link()); },
         "/opt/vt",
         {6, 45},
         Missing,
         {is_active}},
        {"units gone",
         [this] { fs::remove(units() / kService); },
         "/opt/vt",
         {6, 45},
         Missing,
         {is_active}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the link and whatever the previous case changed, since install_units() cannot
        // create a link that exists.
        fs::remove_all(units());
        install_units();
        // Runs after the installation, which would otherwise wipe the codes or the failure that
        // the change sets.
        c.change();
        EXPECT_EQ(timer().standing(c.executable, c.time), c.standing);
        EXPECT_EQ(systemctl_.calls, c.calls);
    }

    // Asked every few seconds, the manager answers once a minute; a change of the task asks again.
    fs::remove_all(units());
    install_units();
    // One object for the rest of the test, because the remembered answer lives in it.
    auto kept = timer();
    EXPECT_EQ(kept.standing("/opt/vt", {6, 45}), InPlace);
    EXPECT_EQ(kept.standing("/opt/vt", {6, 45}), InPlace);
    EXPECT_EQ(systemctl_.calls, std::vector<Args>{is_active});
    ASSERT_TRUE(kept.schedule_daily("/opt/vt", {6, 45}).ok());
    systemctl_ = {};
    // The files still match, so only a fresh question can yield Missing. Had the registration left
    // the old answer in place, the result would be InPlace and the calls empty.
    systemctl_.codes = {3};
    EXPECT_EQ(kept.standing("/opt/vt", {6, 45}), Missing);
    EXPECT_EQ(systemctl_.calls, (std::vector<Args>{is_active, kProbe}));
}

// While the manager is slow to answer a first time, the task is being checked, not missing.
TEST_F(SystemdTimer, AStatusAskedWhileTheManagerIsSlowIsBeingChecked) {
    install_units();
    // An optional lets the runner refer to the timer that is built around it. The local name hides
    // the fixture's timer() here.
    std::optional<SystemdUserTimer> timer;
    std::optional<TaskStanding> meanwhile;
    timer.emplace(units(), [&](const Args& args) -> core::Result<ToolExit, ToolFailure> {
        // Asks for the standing from inside the manager's first answer. That inner call must
        // return without calling the runner, or it would come back here with meanwhile still empty
        // and recurse. It also means that the timer cannot hold a plain mutex across the runner
        // call.
        if (!meanwhile) {
            meanwhile = timer->standing("/opt/vt", {6, 45});
        }
        systemctl_.calls.push_back(args);
        return ToolExit{0, "", ""};
    });
    EXPECT_EQ(timer->standing("/opt/vt", {6, 45}), TaskStanding::InPlace);
    EXPECT_EQ(meanwhile, TaskStanding::Checking);
    // One call in total: the inner question did not reach systemctl.
    EXPECT_EQ(systemctl_.calls.size(), 1u);
}

// A dashboard poll that lands between the timer's enable and its restart: what the manager said
// then is not what it says once the registration has ended.
TEST_F(SystemdTimer, AStatusAskedDuringARegistrationIsNotKeptPastIt) {
    std::optional<SystemdUserTimer> timer;
    bool started = false;
    std::optional<TaskStanding> polled;
    timer.emplace(units(), [&](const Args& args) -> core::Result<ToolExit, ToolFailure> {
        systemctl_.calls.push_back(args);
        // The verb follows "--user"; a shorter list yields an empty verb that matches none of the
        // branches.
        const std::string verb = args.size() > 1 ? args[1] : "";
        if (verb == "enable") {
            // Does what the real enable does, so that the poll finds files and link in place and
            // only the running state is open.
            fs::create_directories(enabled_link().parent_path());
            fs::create_symlink(units() / kTimer, enabled_link());
            polled = timer->standing("/opt/vt", {6, 45});
        }
        started = started || verb == "restart";
        // is-active answers 3 until the restart has been seen and 0 from then on; the other verbs
        // succeed throughout.
        return ToolExit{verb == "is-active" && !started ? 3 : 0, "", ""};
    });
    ASSERT_TRUE(timer->schedule_daily("/opt/vt", {6, 45}).ok());
    EXPECT_EQ(polled, TaskStanding::Checking);
    // An answer of 3 kept from the poll would make this Missing, although the timer has been
    // started since.
    EXPECT_EQ(timer->standing("/opt/vt", {6, 45}), TaskStanding::InPlace);
}

// Sets one environment variable for the test's length.
class ScopedVariable {
  public:
    // The old value is copied before setenv, because the pointer from getenv may not survive the
    // change. The change holds for the whole process, not just for the calling thread.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again rather than left empty.
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SystemctlRunner, RunsTheSystemctlFoundOnPathWithEachArgumentApart) {
    TempFolder temp;
    fs::create_directories(temp / "bin");
    const fs::path log = temp / "args";
    // The brackets show where each argument begins and ends: "a b.timer" split at the space would
    // be logged as [a][b.timer].
    testing::write_script(
        temp / "bin" / "systemctl",
        "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + log.string() + "'\nexit 3");
    // PATH holds nothing but this folder, so the system's own systemctl cannot be picked up. The
    // script itself starts through the absolute /bin/sh.
    ScopedVariable path("PATH", (temp / "bin").string());

    auto exit = systemctl_runner()({"--user", "enable", "a b.timer"});
    ASSERT_TRUE(exit.ok()) << exit.error().text;
    // An exit code other than 0 is still a successful run of the tool; the caller judges the code.
    EXPECT_EQ(exit->code, 3);
    EXPECT_EQ(slurp(log), "[--user][enable][a b.timer]");
}

TEST(SystemctlRunner, NoSystemctlOnPathIsNotFound) {
    TempFolder temp;
    // The folder is empty, so the search of PATH ends without a match.
    ScopedVariable path("PATH", temp.path().string());
    auto exit = systemctl_runner()({"--user", "daemon-reload"});
    ASSERT_FALSE(exit.ok());
    EXPECT_EQ(exit.error().kind, ToolFailure::Kind::NotFound);
}

// The real systemctl where no user manager can be reached.
TEST(SystemdUserTimerWithSystemctl, WithoutAUserManagerRefusesOnlyTheSchedule) {
    TempFolder temp;
    fs::create_directories(temp / "runtime");
    // The runtime folder has no manager's socket and the bus address leads nowhere, so systemctl
    // runs but reaches no manager, even on a machine that has one.
    ScopedVariable runtime("XDG_RUNTIME_DIR", (temp / "runtime").string());
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellumtrack-test-bus");
    const fs::path units = temp / "systemd" / "user";
    SystemdUserTimer timer(units, systemctl_runner());

    auto refused = timer.schedule_daily("/opt/vt", {6, 45});
    ASSERT_FALSE(refused.ok());
    // This text, and not the one for a missing systemctl, is expected, so the test needs systemctl
    // installed.
    EXPECT_EQ(refused.error(), kNoUserManagerText);
    EXPECT_FALSE(fs::exists(units / kTimer));

    // The refused schedule wrote nothing, so complete and enabled units are laid out by hand.
    // Their files match the schedule asked for next, which leaves the manager as the only reason
    // for NoManager.
    fs::create_directories(units / "timers.target.wants");
    core::testing::put(units / kTimer, systemd_timer_unit({6, 45}));
    core::testing::put(units / kService, systemd_service_unit("/opt/vt").value());
    fs::create_symlink(units / kTimer, units / "timers.target.wants" / kTimer);
    // Units left from another session run nowhere here.
    EXPECT_EQ(timer.standing("/opt/vt", {6, 45}), TaskStanding::NoManager);
    EXPECT_FALSE(timer.session_can_run());
    // Removal has to succeed with no manager to ask, so that the schedule can still be switched
    // off.
    auto removed = timer.remove();
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(fs::exists(units / kTimer));
    EXPECT_FALSE(fs::exists(units / kService));
}

}  // namespace
}  // namespace vellumtrack::platform

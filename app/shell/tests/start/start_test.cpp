// The real executable, started as a user would, inside the test session with folders of its own.
#include <sqlite3.h>

#include <regex>
#include <set>
#include <thread>

#include "display_probe.hpp"
#include "fixture_site.hpp"
#include "launch.hpp"

namespace vellumtrack::app {
namespace {

using namespace launching;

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

// An update restarts the program in place: the same process executes the new program. The
// helper processes of the old program's web view end with it, and the new program collects
// them, so none stays behind as a zombie while it runs.
TEST(Start, ARestartInPlaceLeavesNoHelperOfTheOldProgramBehind) {
    Session session;
    Launch program({}, session.env(), {VT_EXEC_AFTER_WEBKIT, VT_EXECUTABLE});
    ASSERT_TRUE(program.wait_for_output("[trace] command load_settings resolved"))
        << program.output() << program.error();
    std::vector<std::string> helpers;
    const std::string output = program.output();
    const std::regex helper_line("^helper ([0-9]+)$", std::regex::multiline);
    for (std::sregex_iterator it(output.begin(), output.end(), helper_line), end; it != end; ++it) {
        helpers.push_back((*it)[1]);
    }
    ASSERT_FALSE(helpers.empty()) << output;

    // Each was collected: its process entry is gone (a zombie's stays until collected).
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::string> left = helpers;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(
            left, [](const std::string& pid) { return !std::filesystem::exists("/proc/" + pid); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& pid : left) {
        ADD_FAILURE() << "helper " << pid
                      << " is still there: " << core::testing::slurp("/proc/" + pid + "/stat");
    }
    EXPECT_TRUE(program.running());
}

// The user closes the main window with its close button, and again while it stays on the
// display: a request made while the page is still starting can go unanswered.
void close_main_window(Launch& program) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool requested = false;
    while (program.running() && std::chrono::steady_clock::now() < deadline) {
        const auto closed = vellumtrack::testing::close_toplevel(program.pid(), "Vellumtrack");
        if (!closed && requested) {
            return;  // gone from the display
        }
        requested = requested || closed.ok();
        program.wait_until([](const std::string&, const std::string&) { return false; },
                           closed ? std::chrono::seconds(10) : std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(requested) << "the main window never came on the display";
}

// Day after day with the HiNotes window hidden: nothing of a day's program lives on once the user
// has closed its main window, so the next day's timer starts a program of its own, whose run
// writes its row, whether the main window was closed after the run or while it was under way.
TEST(Start, ScheduledRunsOnTwoDaysWithTheMainWindowClosedInBetweenBothWriteTheirRows) {
    FixtureSite site;
    ASSERT_TRUE(
        site.scenario("plain", R"({"noteCount": 2, "autoCompleteMs": 500, "autoSyncMs": 0})"));
    Session session;
    write_scheduled_run_settings(session, session.home / "exports", 1);
    const auto env = session.env({{"VELLUMTRACK_HINOTES_ORIGIN", site.origin()}});
    const auto ledger = session.app_data / "processing-ledger.sqlite3";
    const auto run_limit = std::chrono::minutes(5);
    {
        Launch day_one({"--scheduled-run"}, env);
        ASSERT_EQ(wait_for_schedule_rows(day_one, ledger, 1, run_limit).size(), 1u)
            << day_one.error();
        close_main_window(day_one);
        EXPECT_EQ(day_one.wait_for_exit(), 0) << "the program lives on\n" << day_one.error();
    }
    {
        Launch day_two({"--scheduled-run"}, env);
        ASSERT_TRUE(day_two.wait_for_output("[trace] command load_settings resolved"))
            << day_two.error();
        close_main_window(day_two);
        EXPECT_EQ(day_two.wait_for_exit(run_limit), 0) << "the program lives on\n"
                                                       << day_two.error();
    }
    const auto results = schedule_results(ledger);
    ASSERT_EQ(results.size(), 2u) << "a day without its row";
    EXPECT_EQ(std::count(results.begin(), results.end(), "missed"), 0);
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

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
    each_row(database, "SELECT name FROM sqlite_master WHERE type = 'table'",
             [&](sqlite3_stmt* row) { names.insert(text_at(row, 0)); });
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
    const auto deadline = std::chrono::steady_clock::now() + step_limit();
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

// Whether the program's main window is on the display now; none when the display could not be
// asked, which says nothing of the window.
std::optional<bool> main_window_on_display(Launch& program) {
    const auto titles = vellumtrack::testing::mapped_x11_toplevels_of(program.pid());
    if (!titles) {
        return std::nullopt;
    }
    return std::count(titles->begin(), titles->end(), "Vellumtrack") == 1;
}

// True once the program's main window is on the display.
bool main_window_shown(Launch& program) {
    const auto deadline = std::chrono::steady_clock::now() + step_limit();
    while (program.running() && std::chrono::steady_clock::now() < deadline) {
        if (main_window_on_display(program) == true) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The user closes the main window with its close button, and again while it stays on the
// display for a while: a request made while the page is still starting can go unanswered.
void close_main_window(Launch& program) {
    const auto deadline = std::chrono::steady_clock::now() + step_limit();
    std::optional<std::chrono::steady_clock::time_point> requested;
    while (program.running() && std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (!requested || now - *requested >= std::chrono::seconds(10)) {
            const auto closed = vellumtrack::testing::close_toplevel(program.pid(), "Vellumtrack");
            if (!closed && requested) {
                return;  // gone from the display
            }
            requested = closed ? std::optional(now) : requested;
        } else if (main_window_on_display(program) == false) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(requested) << "the main window never came on the display";
    // Ended by the program's end, or the window is still there.
    EXPECT_FALSE(program.running()) << "the main window stayed on the display after its close";
}

// The fixture site with two notes, each summarised `complete_ms` after it was asked (none: when
// the test completes it), and the settings of scheduled runs of at most `notes` notes on it, the
// HiNotes window `shown` or not.
struct ScheduledRunSite {
    ScheduledRunSite(std::optional<int> complete_ms, int notes, bool shown = false) {
        EXPECT_TRUE(site.scenario("plain",
                                  R"({"noteCount": 2, "autoSyncMs": 0, "autoCompleteMs": )" +
                                      (complete_ms ? std::to_string(*complete_ms) : "null") + "}"));
        write_scheduled_run_settings(session, session.home / "exports", notes, shown);
    }
    FixtureSite site;
    Session session;
    std::vector<std::string> env = session.env({{"VELLUMTRACK_HINOTES_ORIGIN", site.origin()}});
    std::filesystem::path ledger = session.app_data / "processing-ledger.sqlite3";
};

class ScheduledRunsOnTwoDays : public ::testing::TestWithParam<bool> {};

// Day after day, the HiNotes window hidden or on the display (as the settings have it at first):
// nothing of a day's program lives on once the user has closed its main window, the HiNotes
// window that its run opened included, so the next day's timer starts a program of its own,
// whose run writes its row, whether the main window was closed after the run or while it was
// under way.
TEST_P(ScheduledRunsOnTwoDays, WithTheMainWindowClosedInBetweenBothWriteTheirRows) {
    const ScheduledRunSite fixture(500, 1, /*shown=*/GetParam());
    const auto& env = fixture.env;
    const auto& ledger = fixture.ledger;
    const auto run_limit = core::testing::patience(std::chrono::minutes(5));
    {
        Launch day_one({"--scheduled-run"}, env);
        ASSERT_EQ(wait_for_schedule_rows(day_one, ledger, 1, run_limit).size(), 1u)
            << day_one.error();
        if (GetParam()) {
            const auto titles = vellumtrack::testing::mapped_x11_toplevels_of(day_one.pid());
            ASSERT_TRUE(titles &&
                        std::count(titles->begin(), titles->end(), "HiNotes (ログイン用)") == 1)
                << "the run left no HiNotes window on the display";
        }
        close_main_window(day_one);
        ASSERT_EQ(day_one.wait_for_exit(), 0) << "the program lives on\n" << day_one.error();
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

INSTANTIATE_TEST_SUITE_P(HinotesWindow, ScheduledRunsOnTwoDays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Shown" : "Hidden";
                         });

// The user left the program open and idle; the daily timer's launch is handed to it, which runs
// the day's scheduled run, writes its row and says how it went.
TEST(Start, AScheduledLaunchHandedToTheIdleProgramRunsThere) {
    const ScheduledRunSite fixture(500, 1);
    NotificationWatch notifications(fixture.env);
    Launch program({}, fixture.env);
    ASSERT_TRUE(program.wait_for_output("[trace] command load_settings resolved"))
        << program.error();
    ASSERT_TRUE(schedule_results(fixture.ledger).empty());

    Launch timer({"--scheduled-run"}, fixture.env);
    EXPECT_EQ(timer.wait_for_exit(), 0) << timer.error();
    EXPECT_EQ(timer.output(), "") << "the launch started a program of its own";
    const auto results = wait_for_schedule_rows(program, fixture.ledger, 1,
                                                core::testing::patience(std::chrono::minutes(5)));
    // The run went through its stages; the re-summary, which has no API key here, ends it.
    ASSERT_EQ(results, std::vector<std::string>{"failed"}) << program.error();
    EXPECT_TRUE(notifications.wait_for("OpenAI APIキーが設定されていません"))
        << notifications.seen();
    EXPECT_NE(notifications.seen().find("Vellumtrack — 定期実行に失敗しました"), std::string::npos)
        << notifications.seen();
    close_main_window(program);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error();
}

// The process's own switches are read before any window can show: a bad one ends the start
// with its text on standard error.
TEST(Start, ABadHinotesOriginEndsTheProcessWithItsText) {
    Session session;
    Launch launch({}, session.env({{"VELLUMTRACK_HINOTES_ORIGIN", "http://hinotes.hidock.com"}}));
    EXPECT_EQ(launch.wait_for_exit(), 101);
    // The exit may be seen before the reader has taken the last line off the pipe.
    EXPECT_TRUE(launch.wait_for_output("HiNotes のオリジンが不正です: http://hinotes.hidock.com",
                                       /*on_error=*/true))
        << launch.error();
    EXPECT_EQ(launch.output().find("[trace] command"), std::string::npos);
}

// A ledger that is no database (a disk fault, a half-copied backup) keeps the program from
// starting: a box alone on the display says so in Japanese with the file and what the user can
// do, the log line keeps the library's own text, a scheduled launch says it in a notification
// too, and the file is left byte for byte.
TEST(Start, ALedgerThatIsNoDatabaseIsShownInABoxAndKeptAsItIs) {
    Session session;
    const auto ledger = session.app_data / "processing-ledger.sqlite3";
    const std::string garbage(4096, 'x');
    std::filesystem::create_directories(session.app_data);
    core::testing::put(ledger, garbage);
    NotificationWatch notifications(session.env());

    Launch launch({"--scheduled-run"}, session.env());
    ASSERT_TRUE(launch.wait_for_output("[trace] start-up failure shown: ")) << launch.error();
    const std::string shown = launch.output();
    for (const std::string& piece :
         std::vector<std::string>{"処理履歴データベースを開けません: "
                                  "このファイルはデータベースではないか、壊れています",
                                  "ファイル: " + ledger.string(), "そのまま残してあります",
                                  "これまでに処理したノートも、次の実行でもう一度処理されます",
                                  "今回の定期実行は行われませんでした"}) {
        EXPECT_NE(shown.find(piece), std::string::npos) << piece << "\n" << shown;
    }
    EXPECT_TRUE(notifications.wait_for("Vellumtrack を起動できませんでした"))
        << notifications.seen();
    // The monitor prints the title before the body: wait for the body itself.
    EXPECT_TRUE(notifications.wait_for("ファイル: " + ledger.string())) << notifications.seen();
    EXPECT_EQ(shown.find("処理履歴データベースの操作に失敗しました"), std::string::npos) << shown;
    // The box, and nothing of the program behind it.
    const std::vector<std::string> box_alone = {"Vellumtrack を起動できません"};
    auto titles = vellumtrack::testing::mapped_x11_toplevels_of(launch.pid());
    for (const auto until = std::chrono::steady_clock::now() + step_limit();
         !(titles && *titles == box_alone) && std::chrono::steady_clock::now() < until;
         titles = vellumtrack::testing::mapped_x11_toplevels_of(launch.pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_EQ(*titles, box_alone);

    // The box stays on the display, and the program with it, until the user closes it. A close
    // that reaches the box while it is still being set up can go unheard, as it would for a user
    // who clicks too early, so the test closes it again until the program ends.
    const auto deadline = std::chrono::steady_clock::now() + step_limit();
    core::Status<std::string> closed = core::err(std::string("not tried"));
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
        auto sent =
            vellumtrack::testing::close_toplevel(launch.pid(), "Vellumtrack を起動できません");
        const bool box_found = sent.ok();
        if (box_found || !closed) {
            closed = std::move(sent);
        }
        code = launch.wait_for_exit(box_found ? std::chrono::milliseconds(2000)
                                              : std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(closed) << closed.error() << "\n" << launch.error();
    ASSERT_TRUE(code.has_value()) << launch.error();
    EXPECT_NE(*code, 0);
    // The library's own text is the log line's only.
    EXPECT_TRUE(launch.wait_for_output("[ledger] SQLite 26: file is not a database",
                                       /*on_error=*/true))
        << launch.error();
    EXPECT_EQ(shown.find("file is not a database"), std::string::npos) << shown;
    EXPECT_EQ(launch.output().find("[trace] command"), std::string::npos);
    EXPECT_EQ(core::testing::slurp(ledger), garbage);
    EXPECT_FALSE(std::filesystem::exists(session.app_config / "settings.json"));
}

// The user closes the main window while a scheduled run works with the HiNotes window hidden,
// then starts the program again from the menu with a settings link: the main window is there
// again, its page gets the link, and the run goes on to write its row.
TEST(Start, ASecondLaunchMakesTheMainWindowClosedDuringARunAgain) {
    // The run waits for its first summary until the test has done all that needs it under way.
    const ScheduledRunSite fixture(std::nullopt, 2);
    const auto& env = fixture.env;
    const auto& ledger = fixture.ledger;
    const std::string loaded = "[trace] command load_settings resolved";

    // Closed as soon as it shows, perhaps before the run has opened its HiNotes window.
    Launch program({"--scheduled-run"}, env);
    ASSERT_TRUE(program.wait_for_output(loaded)) << program.error();
    close_main_window(program);
    ASSERT_TRUE(program.running()) << program.error();
    ASSERT_TRUE(schedule_results(ledger).empty()) << "the run ended before the test could look";

    Launch again({"vellumtrack://settings"}, env);
    EXPECT_EQ(again.wait_for_exit(), 0) << again.output() << again.error() << program.error();
    EXPECT_TRUE(main_window_shown(program)) << "no main window on the display";
    // The new page booted, then followed the link to the settings screen, which loads them once
    // more.
    EXPECT_TRUE(program.wait_until(
        [&](const std::string& out, const std::string&) { return count(out, loaded) >= 3; },
        step_limit()))
        << program.output();

    std::vector<std::string> results;
    const auto deadline =
        std::chrono::steady_clock::now() + core::testing::patience(std::chrono::minutes(5));
    while (results.empty() && program.running() && std::chrono::steady_clock::now() < deadline) {
        fixture.site.complete_generations();
        results = wait_for_schedule_rows(program, ledger, 1, std::chrono::seconds(1));
    }
    ASSERT_EQ(results.size(), 1u) << program.error();
    EXPECT_NE(results[0], "missed");
    EXPECT_TRUE(program.running()) << "the program ended with its main window on the display";
    close_main_window(program);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error();
}

}  // namespace
}  // namespace vellumtrack::app

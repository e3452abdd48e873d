// The program left running as a user leaves it: started headless for a scheduled run on the
// fixture HiNotes site, its end notification failing (the test session has no notification
// server), then idle with the dashboard polling while second launches hand deep links over.
// VT_SOAK_SECONDS sets the idle time (60 s by default; scripts/soak.sh runs it for longer).
#include <cstdlib>

#include "fixture_site.hpp"
#include "launch.hpp"

namespace vellumtrack::app {
namespace {

using namespace launching;

std::chrono::seconds soak_time() {
    const char* text = std::getenv("VT_SOAK_SECONDS");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

TEST(Soak, AScheduledRunThenIdleWithTheDashboardOpenLeavesTheProgramAnswering) {
    FixtureSite site;
    ASSERT_TRUE(
        site.scenario("plain", R"({"noteCount": 3, "autoCompleteMs": 1000, "autoSyncMs": 0})"));

    Session session;
    const auto output = session.home / "exports";
    write_scheduled_run_settings(session, output, 3);
    Launch program({"--scheduled-run"},
                   session.env({{"VELLUMTRACK_HINOTES_ORIGIN", site.origin()}}));

    // The scheduled run: a window rebuilt for every export, many bridge answers, and a
    // notification at its end that no server receives.
    const auto ledger = session.app_data / "processing-ledger.sqlite3";
    wait_for_schedule_rows(program, ledger, 1, core::testing::patience(std::chrono::minutes(12)));
    ASSERT_TRUE(program.running()) << program.error();
    ASSERT_EQ(schedule_results(ledger).size(), 1u) << program.error();
    std::size_t exported = 0;
    for (const auto& entry : std::filesystem::directory_iterator(output)) {
        exported += entry.path().extension() == ".txt" ? 1 : 0;
    }
    // A loaded machine may time a note out; the run itself must still have got through.
    EXPECT_GE(exported, 1u);

    // Idle with the dashboard open: its polls are answered all along while second launches
    // hand their command lines over.
    const auto idle_end = std::chrono::steady_clock::now() + soak_time();
    while (std::chrono::steady_clock::now() < idle_end && program.running()) {
        Launch second({}, session.env());
        EXPECT_EQ(second.wait_for_exit(), 0) << second.error();
        const std::size_t polls = count(program.output(), "command get_dashboard_state resolved");
        ASSERT_TRUE(program.wait_until(
            [&](const std::string& out, const std::string&) {
                return count(out, "command get_dashboard_state resolved") > polls;
            },
            core::testing::patience(std::chrono::seconds(120))))
            << "the dashboard's poll went unanswered\n"
            << program.error();
    }
    ASSERT_TRUE(program.running()) << program.error();

    // Still answering: deep links reach the page as events, the first opening the settings.
    for (std::size_t links = 1; links <= 2; ++links) {
        Launch link({"vellumtrack://settings"}, session.env());
        EXPECT_EQ(link.wait_for_exit(), 0) << link.error();
        EXPECT_TRUE(program.wait_until(
            [&](const std::string& out, const std::string&) {
                return count(out, "[trace] event deep-link \"settings\"") >= links;
            },
            core::testing::patience(std::chrono::seconds(120))))
            << program.output();
    }
    EXPECT_TRUE(program.running()) << program.error();
}

}  // namespace
}  // namespace vellumtrack::app

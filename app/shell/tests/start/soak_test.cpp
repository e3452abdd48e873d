// The program left running as a user leaves it: started headless for a scheduled run on the
// fixture HiNotes site, its end notification failing (the test session has no notification
// server), then idle with the dashboard polling while second launches hand deep links over.
// VT_SOAK_SECONDS sets the idle time (60 s by default; scripts/soak.sh runs it for longer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "launch.hpp"

namespace vellumtrack::app {
namespace {

using namespace launching;

// The fixture HiNotes site on 127.0.0.1, in a process of its own.
class FixtureSite {
  public:
    FixtureSite() {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::string node = VT_NODE, script = VT_FIXTURE_SERVER;
        std::string port_flag = "--port", port = "0";
        char* argv[] = {node.data(), script.data(), port_flag.data(), port.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The server names its origin on its first line.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        reader_ = std::thread([fd = out[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        });
        const std::string prefix = "listening ";
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        origin_ = line.substr(std::min(prefix.size(), line.size()));
        port_ = std::atoi(origin_.substr(origin_.rfind(':') + 1).c_str());
    }
    FixtureSite(const FixtureSite&) = delete;
    FixtureSite& operator=(const FixtureSite&) = delete;
    ~FixtureSite() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }

    const std::string& origin() const { return origin_; }

    // The site's state starts over as the named scenario with these options.
    bool scenario(const std::string& name, const std::string& options_json) const {
        const std::string body = R"({"name":")" + name + R"(","options":)" + options_json + "}";
        const std::string request =
            "POST /__fixture/scenario HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[1024];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        return answer.starts_with("HTTP/1.1 200");
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string origin_;
    std::thread reader_;
};

// The results of the schedule's history, oldest first.
std::vector<std::string> schedule_results(const std::filesystem::path& database) {
    std::vector<std::string> results;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT result FROM schedule_runs ORDER BY id", -1, &statement,
                           nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            results.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return results;
}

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
    std::filesystem::create_directories(session.app_config);
    const auto output = session.home / "exports";
    {
        std::ofstream settings(session.app_config / "settings.json");
        settings << R"({"setup_completed": true, "wait_minutes": 0, "output_root": ")"
                 << output.string() << R"(", "hide_hinotes_window": true,
            "max_notes_per_run": 3, "schedule": {"enabled": true, "time": "03:00"},
            "hinotes_summary": {"template": "通常会議", "language": "日本語", "model": "GPT-5"}})";
    }
    Launch program({"--scheduled-run"},
                   session.env({{"VELLUMTRACK_HINOTES_ORIGIN", site.origin()}}));

    // The scheduled run: a window rebuilt for every export, many bridge answers, and a
    // notification at its end that no server receives.
    const auto ledger = session.app_data / "processing-ledger.sqlite3";
    const auto run_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
    while (schedule_results(ledger).empty() && program.running() &&
           std::chrono::steady_clock::now() < run_deadline) {
        program.wait_until([](const std::string&, const std::string&) { return false; },
                           std::chrono::seconds(1));
    }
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
            std::chrono::seconds(120)))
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
            std::chrono::seconds(120)))
            << program.output();
    }
    EXPECT_TRUE(program.running()) << program.error();
}

}  // namespace
}  // namespace vellumtrack::app

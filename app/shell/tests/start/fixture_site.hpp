// The fixture HiNotes site in a process of its own, and the schedule's history as the program
// left it in its ledger.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace vellumtrack::app {
namespace launching {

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
        return control("POST", "/__fixture/scenario",
                       R"({"name":")" + name + R"(","options":)" + options_json + "}")
            .has_value();
    }

    // Ends every summary the site is generating, as HiNotes would once it is done.
    void complete_generations() const {
        const auto state =
            nlohmann::json::parse(control("GET", "/__fixture/state").value_or(""), nullptr, false);
        if (!state.is_object() || !state["notes"].is_array()) {
            return;
        }
        for (const auto& note : state["notes"]) {
            if (note.value("view", "") == "generating") {
                (void)control("POST", "/__fixture/notes/" + note.value("id", "") + "/complete",
                              "{}");
            }
        }
    }

  private:
    // The body of the answer to a request of the site's test controls; none unless it is 200.
    // HTTP/1.0, so that the body comes whole rather than in chunks.
    std::optional<std::string> control(const std::string& method, const std::string& path,
                                       const std::string& body = "") const {
        const std::string request = method + " " + path +
                                    " HTTP/1.0\r\nHost: 127.0.0.1\r\n"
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
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        const auto body_at = answer.find("\r\n\r\n");
        if (answer.find(" 200 ") != std::string("HTTP/1.x").size() ||
            body_at == std::string::npos) {
            return std::nullopt;
        }
        return answer.substr(body_at + 4);
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string origin_;
    std::thread reader_;
};

// Calls `read` with each row that `sql` answers in the SQLite database at `database`, opened
// read-only; no rows when it cannot be opened or read.
template <class Read>
void each_row(const std::filesystem::path& database, const char* sql, Read read) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            read(statement);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

// The text of `column` of a row; empty for NULL.
inline std::string text_at(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// The results of the schedule's history, oldest first.
inline std::vector<std::string> schedule_results(const std::filesystem::path& database) {
    std::vector<std::string> results;
    each_row(database, "SELECT result FROM schedule_runs ORDER BY id",
             [&](sqlite3_stmt* row) { results.push_back(text_at(row, 0)); });
    return results;
}

// Settings for scheduled runs on the fixture site: set up, no wait before the HiNotes work, the
// HiNotes window hidden unless `shown`, the schedule on, at most `notes` notes a run exported
// into `output`.
inline void write_scheduled_run_settings(const Session& session,
                                         const std::filesystem::path& output, int notes,
                                         bool shown = false) {
    std::filesystem::create_directories(session.app_config);
    std::ofstream settings(session.app_config / "settings.json");
    settings << R"({"setup_completed": true, "wait_minutes": 0, "output_root": ")"
             << output.string() << R"(", "hide_hinotes_window": )" << (shown ? "false" : "true")
             << R"(, "max_notes_per_run": )" << notes
             << R"(, "schedule": {"enabled": true, "time": "03:00"},
        "hinotes_summary": {"template": "通常会議", "language": "日本語", "model": "GPT-5"}})";
}

// Waits while the program runs until its ledger holds `rows` rows of scheduled runs; answers the
// results then seen.
inline std::vector<std::string> wait_for_schedule_rows(Launch& program,
                                                       const std::filesystem::path& ledger,
                                                       std::size_t rows,
                                                       std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto results = schedule_results(ledger);
    while (results.size() < rows && program.running() &&
           std::chrono::steady_clock::now() < deadline) {
        program.wait_until([](const std::string&, const std::string&) { return false; },
                           std::chrono::seconds(1));
        results = schedule_results(ledger);
    }
    return results;
}

}  // namespace launching
}  // namespace vellumtrack::app

// The program with its real page in the main window and the fixture HiNotes site: the user closes
// the main window during each step of a manual run or during the daily run, then launches the
// program again; and closes it with unsaved settings.
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app_context.hpp"
#include "app_state.hpp"
#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"
#include "fixture_site.hpp"
#include "frontend_assets.hpp"
#include "patience.hpp"
#include "run_state.hpp"
#include "shell.hpp"

namespace vellumtrack::app {
namespace {

using namespace launching;
using nlohmann::json;

// What a run takes beyond its wait, by the settings below: HiNotes' summary of the note, then the
// Codex stand-in's re-summary.
constexpr int kSummaryMs = 8000;
constexpr int kResummarySeconds = 6;
constexpr auto kRunWork =
    std::chrono::milliseconds(kSummaryMs) + std::chrono::seconds(kResummarySeconds);

// Folders of the test's own and the settings of a set-up program on the fixture site: one note,
// the HiNotes window hidden, the re-summary by a Codex stand-in that takes a few seconds.
class Program {
  public:
    // `schedule_on`: the daily schedule switched on, so that a scheduled launch has its run.
    explicit Program(int wait_minutes, bool schedule_on = false)
        : wait_(std::chrono::minutes(wait_minutes)) {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            ::setenv(name, (home_.path() / name).c_str(), 1);
        }
        // The Downloads folder too, which the tests side by side would otherwise share: each
        // exports the same note under the same name.
        ::setenv("HOME", home_.path().c_str(), 1);
        EXPECT_TRUE(
            site_.scenario("plain", R"({"noteCount": 1, "autoSyncMs": 0, "autoCompleteMs": )" +
                                        std::to_string(kSummaryMs) + "}"));
        const auto codex = home_.path() / "codex";
        core::testing::put(codex,
                           "#!/bin/sh\ncase \"$1\" in\n--version) echo 'codex-cli 0.46.0';;\n"
                           "login) echo 'Logged in using ChatGPT';;\n"
                           "exec) cat > /dev/null; sleep " +
                               std::to_string(kResummarySeconds) +
                               "\n"
                               "printf '%s\\n' '{\"type\":\"item.completed\",\"item\":{\"type\":"
                               "\"agent_message\",\"text\":\"# 再要約\"}}' "
                               "'{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1}}';;\n"
                               "esac\n");
        std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
        const auto config = home_.path() / "XDG_CONFIG_HOME" / "app.vellumtrack.desktop";
        std::filesystem::create_directories(config);
        std::ofstream(config / "settings.json")
            << R"({"setup_completed": true, "wait_minutes": )" << wait_minutes
            << R"(, "output_root": ")" << (home_.path() / "exports").string()
            << R"(", "hide_hinotes_window": true, "max_notes_per_run": 1,
               "resummary_engine": "codex_cli", "codex_mode_acknowledged": true,
               "codex_executable_path": ")"
            << codex.string() << R"(", "schedule": )"
            << (schedule_on ? R"({"enabled": true, "time": "03:00"})"
                            : R"({"enabled": false, "time": null})")
            << R"(,
               "hinotes_summary": {"template": "通常会議", "language": "日本語", "model": "GPT-5"}})";
    }

    // The wait before the HiNotes work that the settings ask for.
    std::chrono::minutes wait() const { return wait_; }

    // Runs the program until it ends by itself, `steps` on a thread of their own meanwhile;
    // answers false when the watchdog had to end it. `args` are the launch's own.
    bool run(const std::function<void(desktop::App&)>& steps, std::vector<std::string> args = {}) {
        auto context = build_app_context(embedded_config_files(), site_.origin().c_str());
        EXPECT_TRUE(context) << context.error();
        desktop::AppOptions options;
        options.config = std::move(context->config);
        options.grants = std::move(context->grants);
        options.assets = frontend_assets();
        options.application_id = "app.vellumtrack.mainwindowtest.p" + std::to_string(::getpid());
        route_commands(options);
        std::thread driver;
        guint watchdog = 0;
        options.setup = [&, origin = context->hinotes_origin](desktop::App& app) {
            const auto limit = core::testing::patience(wait_ + kRunWork, std::chrono::minutes(4));
            watchdog = g_timeout_add(
                static_cast<guint>(limit.count()),
                +[](gpointer data) -> gboolean {
                    static_cast<Program*>(data)->timed_out_ = true;
                    static_cast<Program*>(data)->app_->exit(3);
                    return G_SOURCE_REMOVE;
                },
                this);
            app_ = &app;
            driver = std::thread([&steps, &app] { steps(app); });
            return setup_app(app, origin);
        };
        desktop::App app(std::move(options));
        args.insert(args.begin(), "main_window_gui_tests");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(app.run(static_cast<int>(args.size()), argv.data()), timed_out_ ? 3 : 0);
        driver.join();
        // A later launch of the same program has a watchdog of its own.
        if (!timed_out_ && watchdog != 0) {
            g_source_remove(watchdog);
        }
        return !timed_out_;
    }

    std::filesystem::path ledger() const {
        return home_.path() / "XDG_DATA_HOME" / "app.vellumtrack.desktop" /
               "processing-ledger.sqlite3";
    }

  private:
    std::chrono::minutes wait_;
    core::testing::TempFolder home_;
    FixtureSite site_;
    desktop::App* app_ = nullptr;
    std::atomic<bool> timed_out_{false};
};

// Evaluates `script` in the main window's page until it answers true; false when the window is
// gone or the time is up.
bool page_says(
    desktop::App& app, const std::string& script,
    std::chrono::milliseconds limit = core::testing::patience(std::chrono::seconds(90))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto main = app.window("main")) {
            const auto answer = main->eval_wait(script, std::chrono::seconds(10));
            if (answer && *answer == true) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool stage_reached(desktop::App& app, const std::string& stage, bool with_note) {
    const auto deadline =
        std::chrono::steady_clock::now() + core::testing::patience(std::chrono::seconds(120));
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto state = app.state<AppState>()) {
            const auto slot = state->run.lock();
            if (slot && (*slot)->current_stage == stage && (!with_note || (*slot)->current_note)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void close_main_window(desktop::App& app) {
    const auto closed = desktop::call_on_main([&app] {
        const auto main = app.window("main");
        return main && main->close().ok();
    });
    ASSERT_TRUE(closed.ok() && *closed);
}

// attempt_count and state of every note.
std::vector<std::pair<int, std::string>> notes(const std::filesystem::path& ledger) {
    std::vector<std::pair<int, std::string>> rows;
    each_row(ledger, "SELECT attempt_count, state FROM notes", [&](sqlite3_stmt* row) {
        rows.emplace_back(sqlite3_column_int(row, 0), text_at(row, 1));
    });
    return rows;
}

// Each note's last error, for a failure's message: what the ledger says it failed of.
std::string last_errors(const std::filesystem::path& ledger) {
    std::string errors;
    each_row(ledger, "SELECT last_error FROM notes",
             [&](sqlite3_stmt* row) { errors += text_at(row, 0) + '\n'; });
    return errors;
}

constexpr char kClickRun[] =
    "(() => { const b = document.querySelector('.run-btn.primary');"
    " if (!b || b.disabled) return false; b.click(); return true; })()";
constexpr char kCompletedLine[] = "実行が完了しました（1件処理／失敗0件／所要 ";

// The program launched again after a run's program has ended, as the user would start it: the run
// panel once it shows when the last run ended, as "badge|line".
std::string dashboard_of_next_launch(Program& program) {
    std::string shown;
    EXPECT_TRUE(program.run([&](desktop::App& app) {
        const bool ended = page_says(app,
                                     "(() => { const e = document.querySelector('.run-elapsed');"
                                     " return !!e && e.textContent.startsWith('終了 '); })()");
        EXPECT_TRUE(ended) << "the dashboard shows no end of the last run";
        if (ended) {
            const auto line = app.window("main")->eval_wait(
                "document.querySelector('.run-panel .status-badge').textContent + '|' + "
                "document.querySelector('.run-message').textContent",
                std::chrono::seconds(10));
            shown = line && line->is_string() ? line->get<std::string>() : "";
        }
        close_main_window(app);
    })) << "the next launch lived on";
    return shown;
}

struct ClosedDuringCase {
    const char* name;
    int wait_minutes;
    const char* stage;
    bool with_note;
    bool launched_again;
};

class MainWindowClosedDuringARun : public ::testing::TestWithParam<ClosedDuringCase> {};

// The run goes on to the end it has with the window open, nobody's note pays for the close, the
// notice comes, the program ends with it; launched again meanwhile, the dashboard shows its end.
TEST_P(MainWindowClosedDuringARun, TheRunEndsAsItWouldHaveAndTheProgramWithIt) {
    const ClosedDuringCase& c = GetParam();
    NotificationWatch notifications(environment_with({}));
    Program program(c.wait_minutes);
    std::string shown;
    ASSERT_TRUE(program.run([&](desktop::App& app) {
        ASSERT_TRUE(page_says(app, kClickRun)) << "no run button";
        ASSERT_TRUE(stage_reached(app, c.stage, c.with_note)) << c.stage;
        close_main_window(app);
        if (c.launched_again) {
            const auto deadline = std::chrono::steady_clock::now() +
                                  core::testing::patience(std::chrono::seconds(30));
            while (app.window("main") && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_FALSE(app.window("main")) << "the main window did not close";
            (void)desktop::post_to_main([&app] { on_second_instance(app, {}); });
            const std::string ended = std::string(
                                          "(() => { const m = document.querySelector("
                                          "'.run-message'); return !!m && m.textContent"
                                          ".startsWith('") +
                                      kCompletedLine + "'); })()";
            // Closed whether or not the line came, so that a run that ended otherwise fails here
            // instead of at the watchdog.
            EXPECT_TRUE(
                page_says(app, ended, core::testing::patience(kRunWork, std::chrono::minutes(3))));
            if (const auto main = app.window("main")) {
                const auto line = main->eval_wait(
                    "document.querySelector('.run-panel .status-badge').textContent + '|' + "
                    "document.querySelector('.run-message').textContent",
                    std::chrono::seconds(10));
                shown = line && line->is_string() ? line->get<std::string>() : "";
            }
            close_main_window(app);
        }
        // The rest of the wait, then the run: the close came at the wait's start at the latest.
        EXPECT_TRUE(notifications.wait_for(
            "Vellumtrack — 実行が完了しました",
            core::testing::patience(program.wait() + kRunWork, std::chrono::seconds(90))))
            << notifications.seen();
    })) << "the program lived on";
    // The notice's title says how the run ended; its body gives the counts.
    EXPECT_TRUE(notifications.wait_for("1件処理／失敗0件／所要 ")) << notifications.seen();
    EXPECT_EQ(notes(program.ledger()), (std::vector<std::pair<int, std::string>>{{0, "completed"}}))
        << last_errors(program.ledger());
    if (c.launched_again) {
        EXPECT_TRUE(shown.starts_with(std::string("完了|") + kCompletedLine)) << shown;
    }
    // The program ended; its next launch tells how the run went.
    const std::string next = dashboard_of_next_launch(program);
    EXPECT_TRUE(next.starts_with(std::string("完了|") + kCompletedLine)) << next;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MainWindowClosedDuringARun,
    ::testing::Values(ClosedDuringCase{"DuringTheWait", 1, "hinotes-wait", false, false},
                      ClosedDuringCase{"WhileANoteGenerates", 0, "hinotes", true, true},
                      ClosedDuringCase{"DuringTheResummary", 0, "resummarize", false, false}),
    [](const ::testing::TestParamInfo<ClosedDuringCase>& param) { return param.param.name; });

// Result and detail of each row of the schedule's history, oldest first.
std::vector<std::pair<std::string, std::string>> schedule_rows(
    const std::filesystem::path& ledger) {
    std::vector<std::pair<std::string, std::string>> rows;
    each_row(ledger, "SELECT result, detail FROM schedule_runs ORDER BY id",
             [&](sqlite3_stmt* row) { rows.emplace_back(text_at(row, 0), text_at(row, 1)); });
    return rows;
}

// The daily timer fires while the user's own run is under way: its launch is handed to the
// program, which records the day as missed with the reason and says so, and the user's run goes
// on to its end.
TEST(ScheduledLaunchHandedOver, DuringARunTheDayIsRecordedAsMissedWithTheReason) {
    NotificationWatch notifications(environment_with({}));
    Program program(0, /*schedule_on=*/true);
    ASSERT_TRUE(program.run([&](desktop::App& app) {
        ASSERT_TRUE(page_says(app, kClickRun)) << "no run button";
        ASSERT_TRUE(stage_reached(app, std::string(kStageHinotes), true));
        (void)desktop::post_to_main([&app] {
            on_second_instance(app, {{"vellumtrack", "--scheduled-run"}, "/"});
        });
        EXPECT_TRUE(notifications.wait_for("Vellumtrack — 定期実行を実行できませんでした"))
            << notifications.seen();
        EXPECT_TRUE(notifications.wait_for("Vellumtrack — 実行が完了しました"))
            << notifications.seen();
        close_main_window(app);
    })) << "the program lived on";
    EXPECT_EQ(
        schedule_rows(program.ledger()),
        (std::vector<std::pair<std::string, std::string>>{{"missed", "すでに処理を実行中です"}}));
    EXPECT_TRUE(notifications.wait_for("理由: すでに処理を実行中です")) << notifications.seen();
    EXPECT_EQ(notes(program.ledger()), (std::vector<std::pair<int, std::string>>{{0, "completed"}}))
        << last_errors(program.ledger());
}

// The daily run with its main window closed while it works: the program ends after the run, and
// the next launch's dashboard tells how the run went.
TEST(MainWindowClosedDuringAScheduledRun, TheNextLaunchShowsHowItEnded) {
    NotificationWatch notifications(environment_with({}));
    Program program(0, /*schedule_on=*/true);
    ASSERT_TRUE(program.run(
        [&](desktop::App& app) {
            ASSERT_TRUE(stage_reached(app, "hinotes", true)) << "hinotes";
            close_main_window(app);
            EXPECT_TRUE(notifications.wait_for("Vellumtrack — 定期実行が完了しました"))
                << notifications.seen();
        },
        {"--scheduled-run"}))
        << "the program lived on";
    EXPECT_EQ(notes(program.ledger()), (std::vector<std::pair<int, std::string>>{{0, "completed"}}))
        << last_errors(program.ledger());
    const std::string next = dashboard_of_next_launch(program);
    EXPECT_TRUE(next.starts_with(std::string("完了|") + kCompletedLine)) << next;
}

// The close button with unsaved settings asks as leaving the screen does: staying keeps the
// window and the edit, leaving them closes the window and ends the program.
TEST(MainWindowCloseButton, UnsavedSettingsAskFirst) {
    Program program(0);
    ASSERT_TRUE(program.run([&](desktop::App& app) {
        ASSERT_TRUE(page_says(app,
                              "(() => { const b = [...document.querySelectorAll('.nav-item')]"
                              ".find((n) => n.textContent.includes('設定'));"
                              " if (!b) return false; b.click(); return true; })()"));
        ASSERT_TRUE(
            page_says(app,
                      "(() => { const t = document.getElementById('settings-tab-conditions');"
                      " if (!t) return false; t.click(); return true; })()"));
        ASSERT_TRUE(
            page_says(app,
                      "(() => { const f = [...document.querySelectorAll('.field')]"
                      ".find((n) => n.textContent.includes('待機時間（分）'));"
                      " const i = f && f.querySelector('input'); if (!i) return false;"
                      " i.value = '7'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " return true; })()"));
        const std::string asked =
            "(() => { const d = document.querySelector('dialog.leave-guard'); return !!d && "
            "[...d.querySelectorAll('button')].map((b) => b.textContent).join('|') === "
            "'キャンセル|破棄して閉じる|保存して閉じる'; })()";
        close_main_window(app);
        ASSERT_TRUE(page_says(app, asked));
        ASSERT_TRUE(
            page_says(app,
                      "(() => { document.querySelector('dialog.leave-guard button')"
                      ".click(); return !document.querySelector('dialog.leave-guard'); })()"));
        ASSERT_TRUE(app.window("main").has_value()) << "closed though the user stayed";
        close_main_window(app);
        ASSERT_TRUE(page_says(app, asked));
        (void)page_says(
            app,
            "(() => { [...document.querySelectorAll('dialog.leave-guard button')]"
            ".find((b) => b.textContent === '破棄して閉じる').click(); return true; })()");
    })) << "the window stayed";
}

}  // namespace
}  // namespace vellumtrack::app

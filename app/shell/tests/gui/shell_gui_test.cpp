// The shell in real WebKit windows: the grant table built from the embedded documents, the
// dispatcher behind it, and the bridge's probe going from the main window through the HiNotes
// window and back as an event, and a HiNotes link for a new window reaching the user's browser.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "app_state.hpp"
#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/native.hpp"
#include "desktop/opener.hpp"
#include "fake_http_server.hpp"
#include "ledger_fill.hpp"
#include "patience.hpp"
#include "shell.hpp"
#include "shell_test_pages.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

using nlohmann::json;

// The HiNotes stand-in: calls one command it may not call, asks the opener itself for an https
// and an http address, clicks its own link that opens a new window, shows where that link is for
// the user to click, then waits to be probed.
constexpr const char* kHinotesPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>hinotes</title></head><body>
<a id="help" href="https://example.org/help?from=hinotes" target="_blank">help</a><script>
const ipc = window.__VELLUMTRACK_IPC__;
const seen = {};
const report = (key, value) => { seen[key] = value; document.title = JSON.stringify(seen); };
const attempt = (name, args) => ipc.invoke(name, args).then(
  (value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
(async () => {
  report('load', await attempt('load_settings', {}));
  report('https', await attempt('plugin:opener|open_url', { url: 'https://example.org/unasked' }));
  report('http', await attempt('plugin:opener|open_url', { url: 'http://example.org/' }));
  const help = document.getElementById('help');
  help.click();
  const box = help.getBoundingClientRect();
  report('link', { x: box.left + box.width / 2, y: box.top + box.height / 2 });
})();
</script></body></html>)";

// A press and release of the first button at (x, y) of the window's page, delivered as the
// display server delivers a user's click.
void user_click(const desktop::Window& window, double x, double y) {
    GtkWidget* view = GTK_WIDGET(desktop::native::web_view(window));
    GdkWindow* target = view != nullptr ? gtk_widget_get_window(view) : nullptr;
    ASSERT_NE(target, nullptr);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        gdk_event_set_device(event, pointer);
        gtk_widget_event(view, event);
        gdk_event_free(event);
    }
}

// The user's browser for https links in this session: it adds each address it is given to a
// file, one a line.
std::filesystem::path install_fake_browser(const std::filesystem::path& home) {
    const std::filesystem::path script = home / "browser.sh";
    const std::filesystem::path opened = home / "opened-url";
    std::filesystem::create_directories(home / "XDG_DATA_HOME" / "applications");
    std::filesystem::create_directories(home / "XDG_CONFIG_HOME");
    const std::string file = "'" + opened.string() + "'";
    core::testing::put(script, "#!/bin/sh\n{ cat " + file +
                                   " 2>/dev/null; printf '%s\\n' \"$1\"; } > " + file +
                                   ".tmp && mv " + file + ".tmp " + file + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    core::testing::put(home / "XDG_DATA_HOME" / "applications" / "vt-test-browser.desktop",
                       "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" +
                           script.string() + "\" %u\nMimeType=x-scheme-handler/https;\n");
    core::testing::put(home / "XDG_CONFIG_HOME" / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/https=vt-test-browser.desktop\n");
    return opened;
}

json title_json(const std::string& title) {
    auto value = json::parse(title, nullptr, false);
    return value.is_discarded() ? json() : value;
}

// Folders of its own for one program run, and a watchdog that ends a hung run.
class ShellRun {
  public:
    ShellRun() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            ::setenv(name, (home_.path() / name).c_str(), 1);
        }
    }

    const std::filesystem::path& home() const { return home_.path(); }

    std::filesystem::path data_folder(const AppContext& context) const {
        return home_.path() / "XDG_DATA_HOME" / context.config.identifier;
    }

    // The shell's start-up over the test pages; `open_windows` opens the test's own windows.
    desktop::AppOptions options(AppContext& context, const std::string& tag, unsigned patience_s,
                                std::function<desktop::Status(desktop::App&)> open_windows) {
        desktop::AppOptions options;
        options.config = std::move(context.config);
        options.grants = std::move(context.grants);
        options.assets = shell_test_pages();
        options.application_id = "app.vellumtrack.shelltest." + tag + std::to_string(::getpid());
        route_commands(options);
        options.setup = [this, patience_s, origin = context.hinotes_origin,
                         open_windows = std::move(open_windows)](desktop::App& app) {
            watchdog_app_ = &app;
            const auto limit = core::testing::patience(std::chrono::seconds(patience_s));
            g_timeout_add(
                static_cast<guint>(limit.count()),
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<ShellRun*>(data);
                    self->timed_out = true;
                    self->watchdog_app_->exit(3);
                    return G_SOURCE_REMOVE;
                },
                this);
            if (auto status = setup_app(app, origin); !status) {
                return status;
            }
            return open_windows(app);
        };
        return options;
    }

    int run(desktop::App& app) {
        static char name[] = "shell_gui_tests";
        static char* argv[] = {name, nullptr};
        return app.run(1, argv);
    }

    bool timed_out = false;

  private:
    core::testing::TempFolder home_;
    desktop::App* watchdog_app_ = nullptr;
};

TEST(ShellGui, CommandsPassTheGrantTableTheDispatcherAndTheBridge) {
    ShellRun shell;
    const std::filesystem::path opened_url = install_fake_browser(shell.home());
    testing::FakeHttpServer site;
    site.set_reply(testing::FakeReply{testing::FakeReply::Mode::Respond, 200, kHinotesPage,
                                      "Content-Type: text/html; charset=utf-8\r\n"});

    auto context = build_app_context(embedded_config_files(), site.base_url().c_str());
    ASSERT_TRUE(context) << context.error();
    // The test opens its own windows, with title hooks.
    context->config.windows.clear();

    std::map<std::string, json> titles;
    desktop::App* running = nullptr;
    auto done = [&] {
        const json& main = titles["main"];
        return main.contains("probe") && main.contains("run_dom_probe") &&
               titles["hinotes"].contains("http") && std::filesystem::exists(opened_url);
    };
    auto exit_when_done = [&] {
        if (done()) {
            running->exit(0);
        }
    };
    bool clicked = false;
    auto hook = [&](desktop::Window window, const std::string& title) {
        titles[window.label()] = title_json(title);
        const json& link = titles["hinotes"]["link"];
        if (window.label() == "hinotes" && link.is_object() && !clicked) {
            clicked = true;
            desktop::post_to_main([window, link] {
                user_click(window, link["x"].get<double>(), link["y"].get<double>());
            });
        }
        exit_when_done();
    };

    const std::string origin = context->hinotes_origin;
    auto options = shell.options(*context, "p", 90, [&](desktop::App& app) -> desktop::Status {
        // The browser answers from another process, after the last title change.
        g_timeout_add(
            100,
            +[](gpointer data) -> gboolean {
                (*static_cast<decltype(exit_when_done)*>(data))();
                return G_SOURCE_CONTINUE;
            },
            &exit_when_done);
        // The HiNotes window first, so that the probe finds it.
        desktop::WindowOptions hinotes;
        hinotes.label = "hinotes";
        hinotes.url = origin + "/notes";
        hinotes.on_title_changed = hook;
        if (auto window = app.create_window(std::move(hinotes)); !window) {
            return desktop::err(window.error());
        }
        desktop::WindowOptions main;
        main.label = "main";
        main.url = "main.html";
        main.on_title_changed = hook;
        if (auto window = app.create_window(std::move(main)); !window) {
            return desktop::err(window.error());
        }
        return {};
    });

    desktop::App app(std::move(options));
    app.add_plugin(std::make_unique<desktop::OpenerPlugin>(true));
    running = &app;
    EXPECT_EQ(shell.run(app), 0);
    ASSERT_FALSE(shell.timed_out) << "main: " << titles["main"].dump()
                                  << "\nhinotes: " << titles["hinotes"].dump();

    const json& main = titles["main"];
    EXPECT_EQ(main["load"],
              json({{"ok", true}, {"has_api_key", "boolean"}, {"setup_completed", false}}));
    EXPECT_EQ(main["submit"],
              json({{"ok", false}, {"value", "Command submit_bridge_result not allowed by ACL"}}));
    // The embedded configuration still carries the feed's placeholders: a development build.
    EXPECT_EQ(
        main["update"],
        json({{"ok", false},
              {"value", "このビルドには更新の配信先が設定されていません（開発用ビルドです）"}}));
    EXPECT_EQ(main["missing"],
              json({{"ok", false},
                    {"value",
                     "invalid args `value` for command `set_hide_hinotes_window`: "
                     "command set_hide_hinotes_window missing required key value"}}));
    EXPECT_EQ(main["run_dom_probe"], json({{"ok", true}, {"value", nullptr}}));
    // The probe ran in the HiNotes page (no contract there) and came back through the command
    // that only the HiNotes site may call.
    EXPECT_EQ(main["probe"]["channel"], "ipc");
    EXPECT_EQ(main["probe"]["report"]["url"], site.base_url() + "/notes");
    EXPECT_EQ(main["probe"]["report"]["checks"][0]["id"], "probe-bootstrap");
    EXPECT_FALSE(main["probe"]["report"].contains("ipcFallbackReason"));

    EXPECT_EQ(titles["hinotes"]["load"],
              json({{"ok", false}, {"value", "Command load_settings not allowed by ACL"}}));
    // Only the user's click on a link for a new window reaches the user's browser; the page's
    // own calls and its own click do not.
    const json refused = {{"ok", false},
                          {"value", "Command plugin:opener|open_url not allowed by ACL"}};
    EXPECT_EQ(titles["hinotes"]["https"], refused);
    EXPECT_EQ(titles["hinotes"]["http"], refused);
    EXPECT_EQ(core::testing::slurp(opened_url), "https://example.org/help?from=hinotes\n");
}

struct BurstCase {
    const char* name;
    int ledger_rows;
    const char* query;  // of burst.html: rounds, size and the commands called in each round
    int answers;
};

class ShellBurst : public ::testing::TestWithParam<BurstCase> {};

// Many answers in a row, some large, from the main thread and from the worker pool: every call
// is answered and the program lives on.
TEST_P(ShellBurst, EveryCallIsAnsweredAndTheProgramLivesOn) {
    const BurstCase& burst = GetParam();
    ShellRun shell;
    auto context = build_app_context(embedded_config_files(), nullptr);
    ASSERT_TRUE(context) << context.error();
    context->config.windows.clear();
    ASSERT_TRUE(testing::fill_ledger(shell.data_folder(*context) / std::string(kLedgerFileName),
                                     burst.ledger_rows));

    json report;
    auto options = shell.options(*context, "b", 240, [&](desktop::App& app) -> desktop::Status {
        desktop::WindowOptions main;
        main.label = "main";
        main.url = std::string("burst.html?") + burst.query;
        main.on_title_changed = [&](desktop::Window, const std::string& title) {
            report = title_json(title);
            if (report.contains("done")) {
                app.exit(0);
            }
        };
        return app.create_window(std::move(main)) ? desktop::Status{}
                                                  : desktop::err(desktop::Error{"no window"});
    });

    desktop::App app(std::move(options));
    EXPECT_EQ(shell.run(app), 0);
    ASSERT_FALSE(shell.timed_out) << report.dump();
    EXPECT_EQ(report["resolved"], burst.answers) << report.dump();
    EXPECT_EQ(report["rejected"], 0) << report.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, ShellBurst,
    ::testing::Values(
        BurstCase{"SettingsLoads", 10, "rounds=1&size=1000&commands=load_settings", 1000},
        BurstCase{"DashboardOverAThousandRows", 1000,
                  "rounds=10&size=20&commands=get_dashboard_state,get_schedule_status", 400},
        BurstCase{"DashboardOverTenThousandRows", 10000,
                  "rounds=4&size=10&commands=get_dashboard_state", 40}),
    [](const ::testing::TestParamInfo<BurstCase>& param) { return param.param.name; });

// A HiNotes site slow to send its first page: the webview holds every script back until the page
// is there. That is a page still on its way, so the bridge waits out its own answer limit and
// reports a time-out, which the driver's waits sit out, never a refusal that ends them.
TEST(ShellGui, AFirstPageStillOnItsWayIsATimeOutNotARefusal) {
    ShellRun shell;
    testing::FakeHttpServer site;
    testing::FakeReply stalled;
    stalled.mode = testing::FakeReply::Mode::StallHead;
    site.set_reply(stalled);
    auto context = build_app_context(embedded_config_files(), site.base_url().c_str());
    ASSERT_TRUE(context) << context.error();
    context->config.windows.clear();
    auto scripts = read_page_scripts();
    ASSERT_TRUE(scripts) << scripts.error();

    std::optional<core::Status<EvalFailure>> taken;
    std::optional<core::Result<nlohmann::ordered_json, BridgeError>> answer;
    const std::string origin = context->hinotes_origin;
    const std::string first_page = origin + "/";
    auto options = shell.options(*context, "s", 90, [&](desktop::App& app) -> desktop::Status {
        desktop::WindowOptions hinotes;
        hinotes.label = "hinotes";
        hinotes.url = first_page;
        hinotes.visible = false;
        if (auto window = app.create_window(std::move(hinotes)); !window) {
            return desktop::err(window.error());
        }
        app.spawn_blocking([&] {
            DesktopHinotesWindow port(app, origin);
            taken = port.evaluate_in_hinotes("1", std::chrono::milliseconds(500));
            BridgeState requests;
            const HinotesBridge bridge{requests, port, scripts->bridge_wrapper,
                                       scripts->probe_wrapper, std::cerr};
            answer = bridge_eval(bridge, "return 1;", std::chrono::milliseconds(1500));
            app.exit(0);
        });
        return {};
    });
    desktop::App app(std::move(options));
    EXPECT_EQ(shell.run(app), 0);
    ASSERT_FALSE(shell.timed_out);

    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->ok()) << taken->error().text;
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().kind, BridgeError::Kind::Timeout) << answer->error().text;
}

struct MainWindowClosedCase {
    const char* name;
    bool hinotes_hidden;
    bool run_under_way;
    // What had happened when the HiNotes window went.
    const char* hinotes_gone_after;
};

class ShellMainWindowClosed : public ::testing::TestWithParam<MainWindowClosedCase> {};

// The user closes the main window: a hidden HiNotes window goes with it once no operation holds
// the run slot, and the program ends; a shown one stays until the user closes it.
TEST_P(ShellMainWindowClosed, AHiddenHinotesWindowGoesOnceNothingNeedsIt) {
    const MainWindowClosedCase& c = GetParam();
    ShellRun shell;
    auto context = build_app_context(embedded_config_files(), nullptr);
    ASSERT_TRUE(context) << context.error();
    context->config.windows.clear();

    std::string phase = "nothing";
    std::string hinotes_gone_after = "never";
    desktop::App* running = nullptr;
    // After the main window's end and every close it asked for: the run ends, or the user closes
    // the HiNotes window that is still there.
    std::function<void()> next_step = [&] {
        if (c.run_under_way) {
            phase = "run ended";
            end_run(running->state<AppState>()->run);
        } else if (auto window = running->window("hinotes")) {
            phase = "user closed it";
            (void)window->close();
        }
    };
    auto options = shell.options(*context, "c", 90, [&](desktop::App& app) -> desktop::Status {
        desktop::WindowOptions hinotes;
        hinotes.label = "hinotes";
        hinotes.cloaked = c.hinotes_hidden;
        desktop::WindowOptions main;
        main.label = "main";
        for (desktop::WindowOptions* window : {&hinotes, &main}) {
            if (auto created = app.create_window(std::move(*window)); !created) {
                return desktop::err(created.error());
            }
        }
        if (c.run_under_way) {
            EXPECT_TRUE(begin_run(app.state<AppState>()->run, "hinotes", false).ok());
        }
        app.listen(desktop::kWindowDestroyedEvent, [&](const desktop::Event& event) {
            if (event.payload == "hinotes") {
                hinotes_gone_after = phase;
                return;
            }
            phase = "main closed";
            g_idle_add_full(
                G_PRIORITY_LOW,
                +[](gpointer step) -> gboolean {
                    (*static_cast<std::function<void()>*>(step))();
                    return G_SOURCE_REMOVE;
                },
                &next_step, nullptr);
        });
        desktop::post_to_main([&app] { (void)app.window("main")->close(); });
        return {};
    });

    desktop::App app(std::move(options));
    running = &app;
    EXPECT_EQ(shell.run(app), 0);
    ASSERT_FALSE(shell.timed_out) << "the program lived on after " << phase;
    EXPECT_EQ(hinotes_gone_after, c.hinotes_gone_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellMainWindowClosed,
    ::testing::Values(MainWindowClosedCase{"HiddenAndIdle", true, false, "main closed"},
                      MainWindowClosedCase{"HiddenDuringARun", true, true, "run ended"},
                      MainWindowClosedCase{"Shown", false, false, "user closed it"}),
    [](const ::testing::TestParamInfo<MainWindowClosedCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vellumtrack::app

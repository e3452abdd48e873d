// The shell in real WebKit windows: the grant table built from the embedded documents, the
// dispatcher behind it, and the bridge's probe going from the main window through the HiNotes
// window and back as an event.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app_context.hpp"
#include "desktop/app.hpp"
#include "fake_http_server.hpp"
#include "shell.hpp"
#include "shell_test_pages.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

using nlohmann::json;

// The HiNotes stand-in: calls one command it may not call, then waits to be probed.
constexpr const char* kHinotesPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>hinotes</title></head><body><script>
window.__VELLUMTRACK_IPC__.invoke('load_settings', {}).then(
  (value) => { document.title = JSON.stringify({ ok: true, value }); },
  (error) => { document.title = JSON.stringify({ ok: false, value: error }); });
</script></body></html>)";

json title_json(const std::string& title) {
    auto value = json::parse(title, nullptr, false);
    return value.is_discarded() ? json() : value;
}

TEST(ShellGui, CommandsPassTheGrantTableTheDispatcherAndTheBridge) {
    core::testing::TempFolder home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        ::setenv(name, (home.path() / name).c_str(), 1);
    }
    testing::FakeHttpServer site;
    site.set_reply(testing::FakeReply{testing::FakeReply::Mode::Respond, 200, kHinotesPage,
                                      "Content-Type: text/html; charset=utf-8\r\n"});

    auto context = build_app_context(embedded_config_files(), site.base_url().c_str());
    ASSERT_TRUE(context) << context.error();
    // The test opens its own windows, with title hooks.
    context->config.windows.clear();

    std::map<std::string, json> titles;
    bool timed_out = false;
    desktop::App* running = nullptr;
    auto done = [&] {
        const json& main = titles["main"];
        return main.contains("probe") && main.contains("run_dom_probe") &&
               titles["hinotes"].contains("ok");
    };
    auto hook = [&](desktop::Window window, const std::string& title) {
        titles[window.label()] = title_json(title);
        if (done()) {
            running->exit(0);
        }
    };

    desktop::AppOptions options;
    options.config = std::move(context->config);
    options.grants = std::move(context->grants);
    options.assets = shell_test_pages();
    options.application_id = "app.vellumtrack.shelltest.p" + std::to_string(::getpid());
    options.on_invoke = [](desktop::Invocation& call) {
        const auto shell = call.app->state<Shell>();
        return shell != nullptr && shell->dispatch(call);
    };
    options.setup = [&, origin = context->hinotes_origin](desktop::App& app) -> desktop::Status {
        g_timeout_add_seconds(
            90,
            +[](gpointer data) -> gboolean {
                auto* flag = static_cast<std::pair<bool*, desktop::App*>*>(data);
                *flag->first = true;
                flag->second->exit(3);
                return G_SOURCE_REMOVE;
            },
            new std::pair<bool*, desktop::App*>(&timed_out, &app));
        if (auto status = setup_app(app, origin); !status) {
            return status;
        }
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
    };

    desktop::App app(std::move(options));
    running = &app;
    static char name[] = "shell_gui_tests";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(app.run(1, argv), 0);
    ASSERT_FALSE(timed_out) << "main: " << titles["main"].dump()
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

    EXPECT_EQ(titles["hinotes"],
              json({{"ok", false}, {"value", "Command load_settings not allowed by ACL"}}));
}

}  // namespace
}  // namespace vellumtrack::app

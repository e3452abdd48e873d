// A small host for the desktop layer: one window with embedded pages, a few commands, events,
// the plugins. VT_DEMO_APP_ID overrides the application id (the tests use it to play the
// second launch of a running instance).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "demo_assets.hpp"
#include "demo_config.hpp"
#include "desktop/app.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/dialog.hpp"
#include "desktop/notification.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"

namespace desktop = vellumtrack::desktop;

namespace {

// Returns true for every command name it knows, even when the call is rejected for a bad argument,
// and false for an unknown name. The answer itself travels through the responder, either at once
// or later from a task or callback.
bool dispatch(desktop::App& app, desktop::Invocation& call) {
    if (call.command == "greet") {
        auto name = call.arg<std::string>("name");
        if (!name) {
            call.responder.reject(name.error());
        } else {
            call.responder.resolve("こんにちは、" + *name + " さん");
        }
        return true;
    }
    if (call.command == "ticks") {
        auto count = call.arg<unsigned>("count");
        if (!count) {
            call.responder.reject(count.error());
            return true;
        }
        // Sleeping 200 ms per tick would stall the main loop, so the work goes to the blocking
        // pool; a count of 5 takes about a second. The count and responder are copied because the
        // task can outlast this call, while app is held by reference and must outlive the task.
        app.spawn_blocking([&app, n = *count, responder = call.responder] {
            for (unsigned i = 1; i <= n; ++i) {
                app.emit("tick", i);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            // Resolves only after the last tick has been emitted; a count of 0 resolves without
            // any tick.
            responder.resolve(nullptr);
        });
        return true;
    }
    if (call.command == "pick_folder") {
        // The command is answered from the callback once the dialog is done, with null when there
        // is no path.
        desktop::DialogPlugin::pick_folder(
            call.window, {"フォルダーを選択", {}}, [responder = call.responder](auto path) {
                responder.resolve(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
            });
        return true;
    }
    if (call.command == "notify") {
        auto body = call.arg<std::string>("body");
        if (!body) {
            call.responder.reject(body.error());
            return true;
        }
        desktop::NotificationPlugin::notify("demo", "Vellumtrack", *body);
        call.responder.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    auto config_text = demo_config().read("demo.conf.json");
    auto capability_text = demo_config().read("demo-window.json");
    if (!config_text || !capability_text) {
        std::fprintf(stderr, "demo: the embedded configuration is missing\n");
        return 101;
    }
    auto config = desktop::AppConfig::parse(*config_text);
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing, and
    // the table builder then reports it as an error.
    auto grants = desktop::GrantTable::from_capabilities(
        {nlohmann::json::parse(*capability_text, nullptr, false)});
    if (!config || !grants) {
        // If both failed, only the configuration's error is printed.
        std::fprintf(stderr, "demo: %s\n",
                     (!config ? config.error() : grants.error()).message.c_str());
        return 101;
    }
    desktop::AppOptions options;
    options.config = std::move(config).value();
    options.grants = std::move(grants).value();
    options.assets = demo_assets();
    // When the variable is unset the id stays empty, and the configuration's identifier is used.
    if (const char* id = std::getenv("VT_DEMO_APP_ID")) {
        options.application_id = id;
    }
    // The handler has to be in the options before the App exists, so it captures this pointer by
    // reference. The pointer is filled in right after construction and must be set before run()
    // starts serving commands.
    desktop::App* self = nullptr;
    options.on_invoke = [&self](desktop::Invocation& call) { return dispatch(*self, call); };

    desktop::App app(std::move(options));
    self = &app;
    // Runs in the instance that is already open when a second launch reports to it. The new
    // command line is ignored, and nothing happens if the main window is gone.
    app.add_plugin(std::make_unique<desktop::SingleInstancePlugin>(
        [](desktop::App& running, const desktop::CommandLine&) {
            if (auto main_window = running.window("main")) {
                (void)main_window->focus();
            }
        }));
    // Reads the schemes back from the app, as the local options were moved into it.
    app.add_plugin(std::make_unique<desktop::DeepLinkPlugin>(app.config().deep_link_schemes()));
    app.add_plugin(std::make_unique<desktop::OpenerPlugin>());
    app.add_plugin(std::make_unique<desktop::DialogPlugin>());
    app.add_plugin(std::make_unique<desktop::NotificationPlugin>());
    return app.run(argc, argv);
}

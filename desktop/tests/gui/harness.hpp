// One App per test process, a watchdog, and a few helpers. Tests wait on events (page loads,
// command calls, hooks) and end the loop themselves; the watchdog only catches a hang.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "desktop/app.hpp"
#include "desktop/native.hpp"
#include "gui_test_assets.hpp"
#include "patience.hpp"

namespace vellumtrack::desktop::testing {

// Builds an application from a fixed test configuration and lets each test steer it through
// callbacks. The constructor fills the options, the test assigns its hooks, and the first call to
// app() moves the options into the App. run() then drives the main loop until finish() or the
// timer makes it exit, and returns the exit status to the test.
inline const char* kDefaultCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'";

// A window label missing from this list gets its commands refused before on_command sees them, as
// the window "stranger" does; a new label or command used by a test page has to be added here.
inline const char* kTestCapability = R"({
  "identifier": "gui-tests",
  "windows": ["main", "w1", "opener", "remote"],
  "pages": { "local": true, "remote": ["http://127.0.0.1:9/allowed/*"] },
  "allow": ["report", "echo", "echo_text", "slow_echo", "unknown_but_allowed", "needs_text", "throws",
            "drops", "ready", "emit_again", "measure", "heavy", "plugin:event|listen", "plugin:event|unlisten",
            "plugin:deep-link|get_current", "plugin:notification|notify"]
})";

class Harness {
  public:
    explicit Harness(std::string csp = kDefaultCsp) {
        // The process id keeps test processes that run side by side apart: process 4242 gets an
        // identifier ending in p4242.
        std::string id = "app.vellumtrack.guitest.p" + std::to_string(::getpid());
        nlohmann::json config = {
            {"identifier", id},
            {"productName", "gui test"},
            {"version", "1.1.0"},
            {"app", {{"security", {{"csp", csp}}}}},
            {"plugins", {{"deep-link", {{"desktop", {{"schemes", {"vellumtrack"}}}}}}}}};
        auto parsed = AppConfig::parse(config.dump());
        auto grants = GrantTable::from_capabilities({nlohmann::json::parse(kTestCapability)});
        EXPECT_TRUE(parsed && grants);
        options_.config = std::move(parsed).value();
        options_.grants = std::move(grants).value();
        options_.assets = gui_test_assets();
        // Reads on_command at call time, so a test may assign it after construction; while it is
        // unset, each command is reported as not handled. The captured this means the harness must
        // not move.
        options_.on_invoke = [this](Invocation& call) {
            return on_command ? on_command(call) : false;
        };
        options_.setup = [this](App& app) -> Status {
            // A cap on a run that never finishes, as long as the machine's load makes it.
            const auto limit = core::testing::patience(std::chrono::seconds(90));
            // Started ahead of the test's own setup, so that the limit also covers whatever that
            // setup opens.
            g_timeout_add(
                static_cast<guint>(limit.count()),
                +[](gpointer self) -> gboolean {
                    auto* harness = static_cast<Harness*>(self);
                    harness->timed_out = true;
                    harness->app().exit(3);
                    return G_SOURCE_REMOVE;
                },
                this);
            return setup ? setup(app) : Status{};
        };
    }

    // Builds the App; plugins may be added before run().
    App& app() {
        // Built on first use only, because the options are moved out here and later changes to
        // them would not reach the App.
        if (!app_) {
            app_ = std::make_unique<App>(std::move(options_));
        }
        return *app_;
    }

    int run() {
        // A writable array, since argv takes char* and a string literal does not convert to it.
        static char name[] = "desktop_gui_tests";
        static char* argv[] = {name, nullptr};
        int status = app().run(1, argv);
        EXPECT_FALSE(timed_out) << "the test did not finish in time";
        return status;
    }

    // Ends with status 0, which tests compare with run()'s result; the timer exits with 3 instead.
    void finish() { app().exit(0); }

    // Before app() only.
    AppOptions& options() { return options_; }

    std::function<bool(Invocation&)> on_command;
    std::function<Status(App&)> setup;
    bool timed_out = false;

  private:
    AppOptions options_;
    std::unique_ptr<App> app_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The label selects the grants that apply. Tests add hooks such as on_title_changed to the result
// before creating the window.
inline WindowOptions page(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    options.width = 640;
    options.height = 480;
    return options;
}

}  // namespace vellumtrack::desktop::testing

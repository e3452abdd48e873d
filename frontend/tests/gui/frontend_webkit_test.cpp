// The embedded page in a real WebKitGTK window, served by the desktop layer with the application's
// configuration and policy: it boots into the dashboard with its template-label normaliser (and no
// HiNotes contract), style sheet and icons, and breaks no policy on the way.
#include <set>
#include <string>

#include "embedded_page.hpp"

namespace {

namespace desktop = vellumtrack::desktop;
using nlohmann::json;
using namespace vellumtrack::frontend::testing;

// The commands the dashboard calls as it mounts, granted to the main window's own pages.
const char* kPageCommands = R"({
  "identifier": "frontend-test",
  "windows": ["main"],
  "pages": { "local": true },
  "allow": ["load_settings", "get_dashboard_state", "get_schedule_status",
            "get_run_preview_light", "detect_login_state", "check_for_update"]
})";

// Recorded from the first moment of the page: policy violations and uncaught errors.
const char* kRecorder = R"(
  window.__violations = [];
  window.__errors = [];
  document.addEventListener('securitypolicyviolation',
                            (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
)";

// Evaluates to one object that describes the drawn page. Missing elements become null instead of
// throwing, so a page that only half booted still gives a report that shows what is absent. The
// typeof checks yield "undefined" for a global that was never set.
const char* kReport = R"((() => {
  const sidebar = document.querySelector('.sidebar');
  return {
    heading: document.querySelector('.shell-content h1')?.textContent ?? null,
    active: document.querySelector('.nav-item.is-active')?.textContent ?? null,
    icons: document.querySelectorAll('.nav-item svg.icon').length,
    normaliser: typeof window.__VELLUMTRACK_TEMPLATE_LABEL__?.normalizeTemplateLabel,
    contract: typeof window.__VELLUMTRACK_HINOTES_CONTRACT__,
    sidebarWidth: sidebar ? getComputedStyle(sidebar).width : null,
    violations: window.__violations,
    errors: window.__errors,
  };
})())";

// Settings for the mocked load_settings answer. The nested pairs turn into JSON objects; empty
// lists are written as json::array() because bare braces would become null.
json settings_view() {
    return {
        {"wait_minutes", 3},
        {"output_root", "/tmp/out"},
        {"hinotes_summary", {{"template", "通常会議"}, {"language", "日本語"}, {"model", "GPT-5"}}},
        {"openai_model", "gpt-5.4-mini"},
        {"auto_transfer_confirmed", true},
        {"schedule", {{"enabled", false}, {"time", nullptr}}},
        {"setup_completed", true},
        {"max_notes_per_run", 3},
        {"max_notes_per_run_unlimited", false},
        {"resummary_templates", json::array()},
        {"selected_resummary_template_id", "default"},
        {"hide_hinotes_window", false},
        {"resummary_output_root", ""},
        {"export_file_name_template", "{{会議日}}_{{会議タイトル}}"},
        {"resummary_file_name_template", "{{会議日}}_{{会議タイトル}}_再要約"},
        {"resummary_engine", "openai_api"},
        {"codex_model", ""},
        {"codex_executable_path", ""},
        {"codex_mode_acknowledged", false},
        {"has_api_key", true}};
}

// Stands in for the application's backend. A command without a branch here, such as
// get_schedule_status, is answered with null, so its call on the page still resolves.
json answer_for(const std::string& command) {
    if (command == "load_settings") {
        return settings_view();
    }
    if (command == "get_dashboard_state") {
        return {{"is_running", false},
                {"current_stage", nullptr},
                {"processed_in_run", 0},
                {"current_note", nullptr},
                {"notes", json::array()}};
    }
    if (command == "check_for_update") {
        return {{"available", false},
                {"version", nullptr},
                {"notes", nullptr},
                {"current_version", "1.1.0"}};
    }
    if (command == "detect_login_state") {
        return "unknown";
    }
    return nullptr;
}

// Runs the page once from start to report. Setup opens the window, the page's calls are answered
// by on_invoke, and check_for_update triggers the report, whose arrival ends the run. The
// expectations follow after the main loop has returned.
TEST(FrontendInWebKit, BootsIntoTheDashboardUnderItsPolicy) {
    // Two grant sets apply together: the application's own capability file for the main window and
    // the test's list of page commands.
    auto options =
        embedded_page_options({json::parse(read_source("config/capabilities/main-window.json")),
                               json::parse(kPageCommands)},
                              "frontendtest");
    std::set<std::string> called;
    // Stays null if no report arrives. Indexing a null value then gives null fields, so the
    // expectations below fail without a crash.
    json report;
    Watchdog watchdog;
    // The callbacks are written before the app exists, so setup fills in this pointer before any
    // window can call a command.
    desktop::App* running = nullptr;
    options.on_invoke = [&](desktop::Invocation& call) {
        called.insert(call.command);
        // The call is answered before the report is requested, so the page is not kept waiting for
        // its own inspection.
        call.responder.resolve(answer_for(call.command));
        // The notice host asks for updates once the shell and its first screen are drawn.
        if (call.command == "check_for_update") {
            // The result arrives later on the main loop, so the exit belongs inside this callback;
            // leaving right after eval could end the run before the report is stored. A failed
            // evaluation is kept as eval_error and appears in the dump of the first expectation.
            call.window.eval(kReport, [&](desktop::Result<json> answer) {
                report = answer ? *answer : json{{"eval_error", answer.error().message}};
                running->exit(0);
            });
        }
        return true;
    };
    options.setup = [&](desktop::App& app) -> desktop::Status {
        running = &app;
        // Started before the window is made, so a page that never asks for updates ends the run
        // with status 3 after 90 seconds.
        watchdog.start(app);
        auto window = main_page_window();
        // The recorder has to run ahead of the page's own scripts; otherwise early violations
        // would be missed and the report would find no lists to read.
        window.init_scripts = {kRecorder};
        return app.create_window(std::move(window)) ? desktop::Status{}
                                                    : desktop::err(desktop::Error{"no window"});
    };

    // Declared after the variables its callbacks capture by reference, so it is destroyed before
    // them.
    desktop::App app(std::move(options));
    static char name[] = "frontend_webkit_tests";
    // An argument vector in the form main receives: writable strings and a closing null pointer
    // that the count of 1 leaves out.
    static char* argv[] = {name, nullptr};
    // Status 0 comes from the report callback and 3 from the watchdog, so this line and the next
    // tell a hung page from other failures.
    EXPECT_EQ(app.run(1, argv), 0);
    EXPECT_FALSE(watchdog.fired()) << "the page did not boot in time";

    EXPECT_EQ(report["heading"], "ダッシュボード") << report.dump();
    EXPECT_EQ(report["active"], "ダッシュボード");
    EXPECT_EQ(report["icons"], 2);
    // The normaliser must be a callable function on the page, while the HiNotes contract must not
    // be there at all.
    EXPECT_EQ(report["normaliser"], "function");
    EXPECT_EQ(report["contract"], "undefined");
    // A computed width of 216px shows that the style sheet was loaded and applied, which the
    // markup alone would not prove.
    EXPECT_EQ(report["sidebarWidth"], "216px");
    // Compared with an empty array and not just for being empty, so a missing list, which reads as
    // null, fails too.
    EXPECT_EQ(report["violations"], json::array());
    EXPECT_EQ(report["errors"], json::array());
    EXPECT_TRUE(called.count("load_settings"));
}

}  // namespace

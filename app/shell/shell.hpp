// The program's start: the framework with its plugins, the command dispatcher as the handler of
// every page command, and the setup step that builds the shared state.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "daily_task.hpp"
#include "desktop/app.hpp"
#include "desktop_ports.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_window.hpp"
#include "hinotes_window_closer.hpp"
#include "main_window.hpp"

namespace vellumtrack::app {

// Test and development switches, read once at start-up. An own application id keeps parallel
// test runs from meeting as instances of each other; the trace writes one line per answered
// command and per "deep-link" event to standard output.
inline constexpr char kAppIdVariable[] = "VELLUMTRACK_APP_ID";
inline constexpr char kTraceVariable[] = "VELLUMTRACK_TEST_TRACE";

inline constexpr std::string_view kContextFailedPrefix =
    "[hinotes] アプリケーションコンテキストの構築に失敗しました: ";

// The embedded templates of the bridge's page scripts.
struct PageScripts {
    std::string bridge_wrapper;
    std::string probe_wrapper;
    std::string font_deferral;
    std::string contract;  // template-label.js, then hinotes-contract.js
};

// The embedded page scripts; the error names what could not be read.
core::Result<PageScripts, std::string> read_page_scripts();

// What the commands share besides AppState, registered as managed state by the setup step and
// kept until the process ends.
class Shell {
  public:
    Shell(desktop::App& app, std::shared_ptr<AppState> state, std::string hinotes_origin,
          PageScripts scripts, bool trace);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The framework's command handler (main thread): false for a command without a body, which
    // the framework answers with "Command {} not found".
    bool dispatch(desktop::Invocation& call) const;

    AppState& state() const { return *state_; }
    // For the HiNotes window's title hook (on_hinotes_title_changed).
    const HinotesBridge& bridge() const { return bridge_; }
    const std::string& hinotes_origin() const { return hinotes_origin_; }

    // The scheduled run of a `--scheduled-run` launch, this one's or a later one's handed over.
    // Main thread.
    void start_scheduled_run(desktop::App& app);

    // The main window, brought forward, or made again from the configuration when the user has
    // closed it while the program went on (a run, a shown HiNotes window). Main thread.
    void show_main_window(desktop::App& app);
    // True once a second launch has made the main window again: links for it then wait until
    // its page listens. Main thread.
    bool main_window_made_again() const { return main_window_made_again_; }

  private:
    std::shared_ptr<AppState> state_;
    std::string hinotes_origin_;
    PageScripts scripts_;
    DesktopHinotesWindow window_;
    HinotesBridge bridge_;
    platform::SystemdUserTimer daily_task_;
    CommandDispatcher dispatcher_;
    std::shared_ptr<HinotesAutomation> automation_;
    std::shared_ptr<HinotesWindowCloser> hinotes_window_closer_;
    std::shared_ptr<MainWindowRuns> main_window_runs_;
    bool trace_;
    bool main_window_made_again_ = false;
    std::atomic<bool> scheduled_run_under_way_{false};
};

// Hands the pages' commands to the shell that setup_app manages: their arguments are read on the
// framework's reader thread, into their declared structs, before the main thread sees them.
void route_commands(desktop::AppOptions& options);

// The setup hook, once, on the main thread: deep links, the shared state, the commands.
desktop::Status setup_app(desktop::App& app, const std::string& hinotes_origin);

// A later launch handed its command line over (main thread); the deep-link plugin has seen it.
// The main window comes forward, made again when the user had closed it, and a scheduled launch
// starts its run here.
void on_second_instance(desktop::App& app, const desktop::CommandLine& launch);

// The whole program; answers the process's exit status.
int run_app(int argc, char** argv);

}  // namespace vellumtrack::app

// The main window's life beside the runs it started: a manual run goes on to its end when the
// window closes, the program holding itself meanwhile (its end is kept in the ledger, where a
// main window made again reads it); and the window's close button asks the page first, as leaving
// a screen does.
#pragma once

#include <memory>

#include "command_dispatcher.hpp"
#include "desktop/app.hpp"
#include "manual_run_sequence.hpp"

namespace vellumtrack::app {

// The page's answer to the close button: true while it asks the user, who then closes the window
// through the page or keeps it; anything else lets the window close.
inline constexpr char kAskPageBeforeCloseScript[] =
    "typeof globalThis.__vellumtrackCloseRequested === 'function' && "
    "globalThis.__vellumtrackCloseRequested() === true";

// Main thread only; `app` and `dispatcher` must outlive it.
class MainWindowRuns : public std::enable_shared_from_this<MainWindowRuns> {
  public:
    static std::shared_ptr<MainWindowRuns> create(desktop::App& app,
                                                  const CommandDispatcher& dispatcher);

    // A command of the main window's page: its answer, observed where it is a run's step; the
    // run's notice gets the run's end as its arguments.
    std::function<void(CommandReply)> observe(std::string_view command,
                                              nlohmann::ordered_json& args,
                                              std::function<void(CommandReply)> to_page);

    // The main window was made (at start or again): its close button asks the page.
    void window_made(const desktop::Window& window);

  private:
    MainWindowRuns(desktop::App& app, const CommandDispatcher& dispatcher);
    void watch();

    desktop::App& app_;
    const CommandDispatcher& dispatcher_;
    std::unique_ptr<ManualRunSequence> sequence_;
};

}  // namespace vellumtrack::app

// Nothing of the program lives on unseen. A hidden HiNotes window is closed once nothing needs it
// any more: when the scheduled run ends, and, once the user has closed the main window, as soon
// as no operation holds the run slot. Closing it lets the program end with its last window, so
// that the next launch, the next day's scheduled one included, starts a program of its own
// instead of handing its command line to one that nobody can see. A shown HiNotes window is the
// user's to close.
#pragma once

#include <atomic>
#include <memory>

#include "desktop/app.hpp"
#include "run_state.hpp"

namespace vellumtrack::app {

class HiddenWindowCloser : public std::enable_shared_from_this<HiddenWindowCloser> {
  public:
    // `app` and `slot` must outlive the closer and every task it posts.
    static std::shared_ptr<HiddenWindowCloser> create(desktop::App& app, RunSlot& slot);

    // Around the scheduled run: nothing is closed while one is under way; at its end a hidden
    // HiNotes window is, unless another operation holds the run slot then. Any thread.
    void scheduled_run_started();
    void scheduled_run_ended();

    // A second launch made the main window again: the program is seen once more. Main thread.
    void main_window_opened() { main_window_closed_ = false; }

  private:
    HiddenWindowCloser(desktop::App& app, RunSlot& slot) : app_(app), slot_(slot) {}
    void watch();
    void check_later(bool scheduled_run_ended);
    // Main thread.
    void close_if_unneeded(bool scheduled_run_ended);
    bool slot_taken();

    desktop::App& app_;
    RunSlot& slot_;
    std::atomic<int> scheduled_runs_{0};
    bool main_window_closed_ = false;  // main thread only
};

}  // namespace vellumtrack::app

// Nothing of the program lives on unseen. A HiNotes window is closed once nothing needs it any
// more: a hidden one when the scheduled run ends, and, once the user has closed the main window,
// as soon as no operation holds the run slot; a shown one that a scheduled run opened only once
// the user has no main window open. Closing it lets the program end with its last window, so
// that the next launch, the next day's scheduled one included, starts a program of its own
// instead of handing its command line to one that nobody looks at. A shown HiNotes window that
// the user opened is the user's to close.
#pragma once

#include <atomic>
#include <memory>

#include "desktop/app.hpp"
#include "run_state.hpp"

namespace vellumtrack::app {

class HinotesWindowCloser : public std::enable_shared_from_this<HinotesWindowCloser> {
  public:
    // `app` and `slot` must outlive the closer and every task it posts.
    static std::shared_ptr<HinotesWindowCloser> create(desktop::App& app, RunSlot& slot);

    // Around the scheduled run: nothing is closed while one is under way; at its end a hidden
    // HiNotes window is, unless another operation holds the run slot then. Started on the main
    // thread; ended from any.
    void scheduled_run_started();
    void scheduled_run_ended();

    // A second launch made the main window again: the program is seen once more. Main thread.
    void main_window_opened() { main_window_closed_ = false; }

  private:
    HinotesWindowCloser(desktop::App& app, RunSlot& slot) : app_(app), slot_(slot) {}
    void watch();
    void check_later(bool scheduled_run_ended);
    // Main thread.
    void close_if_unneeded(bool scheduled_run_ended);
    bool slot_taken();
    bool hinotes_window_open() const;

    desktop::App& app_;
    RunSlot& slot_;
    std::atomic<int> scheduled_runs_{0};
    // Main thread only.
    bool main_window_closed_ = false;
    bool no_window_before_scheduled_run_ = false;
    // The HiNotes window came with a scheduled run, not from the user.
    bool window_of_scheduled_run_ = false;
};

}  // namespace vellumtrack::app

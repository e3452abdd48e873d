/*
 * Decides when the HiNotes window may be closed, and closes it. A check follows when the main
 * window is destroyed, the run slot is freed or a scheduled run ends; each of these posts a task
 * to the main thread, where close_if_unneeded weighs the run count, the slot and the window flags.
 * The callbacks and tasks hold the closer weakly, so none of them keeps it alive.
 */
#include "hinotes_window_closer.hpp"

#include <string>

#include "app_events.hpp"
#include "desktop/main_thread.hpp"
#include "hinotes_page.hpp"

namespace vellumtrack::app {

std::shared_ptr<HinotesWindowCloser> HinotesWindowCloser::create(desktop::App& app, RunSlot& slot) {
    std::shared_ptr<HinotesWindowCloser> closer(new HinotesWindowCloser(app, slot));
    // Not possible inside the constructor: weak_from_this gives a usable pointer only once a
    // shared pointer owns the object.
    closer->watch();
    return closer;
}

void HinotesWindowCloser::watch() {
    std::weak_ptr<HinotesWindowCloser> weak = weak_from_this();
    app_.listen(desktop::kWindowDestroyedEvent, [weak](const desktop::Event& event) {
        const auto closer = weak.lock();
        if (!closer) {
            return;
        }
        if (event.payload == std::string(kMainWindowLabel)) {
            closer->main_window_closed_ = true;
            closer->check_later(false);
        } else if (event.payload == std::string(kHinotesWindowLabel)) {
            closer->window_of_scheduled_run_ = false;
        }
    });
    if (auto state = slot_.lock()) {
        (*state)->on_freed = [weak] {
            if (const auto closer = weak.lock()) {
                closer->check_later(false);
            }
        };
    }
}

void HinotesWindowCloser::scheduled_run_started() {
    ++scheduled_runs_;
    // One already there is the user's, even when the run works in it.
    if (!hinotes_window_open()) {
        no_window_before_scheduled_run_ = true;
    }
}

void HinotesWindowCloser::scheduled_run_ended() {
    // Lowered before the check is posted; otherwise the check could still see this run as under
    // way and do nothing.
    --scheduled_runs_;
    check_later(true);
}

// Never from inside a window's own destruction or a holder of the run slot: the check takes
// windows and the slot's lock itself.
void HinotesWindowCloser::check_later(bool scheduled_run_ended) {
    std::weak_ptr<HinotesWindowCloser> weak = weak_from_this();
    (void)desktop::post_to_main([weak, scheduled_run_ended] {
        if (const auto closer = weak.lock()) {
            closer->close_if_unneeded(scheduled_run_ended);
        }
    });
}

bool HinotesWindowCloser::slot_taken() {
    // An unusable slot lets no operation start any more.
    auto state = slot_.lock();
    return state && (*state)->busy;
}

bool HinotesWindowCloser::hinotes_window_open() const {
    return app_.window(std::string(kHinotesWindowLabel)).has_value();
}

void HinotesWindowCloser::close_if_unneeded(bool scheduled_run_ended) {
    if (scheduled_runs_.load() > 0) {
        return;
    }
    // Without a window before the run, one found now counts as the run's own. This is settled
    // ahead of the returns below, so that a later check still knows it when the slot is taken now.
    if (scheduled_run_ended && no_window_before_scheduled_run_) {
        no_window_before_scheduled_run_ = false;
        window_of_scheduled_run_ = hinotes_window_open();
    }
    if (slot_taken()) {
        return;
    }
    if (!scheduled_run_ended && !main_window_closed_) {
        return;
    }
    const auto window = app_.window(std::string(kHinotesWindowLabel));
    if (!window) {
        return;
    }
    const auto hidden = window->is_cloaked();
    // If the cloak state cannot be read, the window counts as shown.
    if ((hidden && *hidden) || (window_of_scheduled_run_ && main_window_closed_)) {
        (void)window->close();
    }
}

}  // namespace vellumtrack::app

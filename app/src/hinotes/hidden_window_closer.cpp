/*
 * The main window's destruction, the freeing of the run slot and the end of a scheduled run each
 * post a check to the main thread, and that check alone decides whether to close the window. It
 * judges the state at the time it runs, not at the trigger. Callbacks and posted tasks hold weak
 * pointers, so they do nothing once the closer is gone.
 */
#include "hidden_window_closer.hpp"

#include <string>

#include "app_events.hpp"
#include "desktop/main_thread.hpp"
#include "hinotes_page.hpp"

namespace vellumtrack::app {

std::shared_ptr<HiddenWindowCloser> HiddenWindowCloser::create(desktop::App& app, RunSlot& slot) {
    std::shared_ptr<HiddenWindowCloser> closer(new HiddenWindowCloser(app, slot));
    // Not done in the constructor: weak_from_this gives an empty pointer until a shared_ptr owns
    // the object.
    closer->watch();
    return closer;
}

void HiddenWindowCloser::watch() {
    std::weak_ptr<HiddenWindowCloser> weak = weak_from_this();
    app_.listen(desktop::kWindowDestroyedEvent, [weak](const desktop::Event& event) {
        const auto closer = weak.lock();
        if (closer && event.payload == std::string(kMainWindowLabel)) {
            closer->main_window_closed_ = true;
            closer->check_later(false);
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

void HiddenWindowCloser::scheduled_run_started() {
    ++scheduled_runs_;
}

void HiddenWindowCloser::scheduled_run_ended() {
    // Counted down before the check is posted, or the check could still see this run and give up.
    --scheduled_runs_;
    check_later(true);
}

// Never from inside a window's own destruction or a holder of the run slot: the check takes
// windows and the slot's lock itself.
void HiddenWindowCloser::check_later(bool scheduled_run_ended) {
    std::weak_ptr<HiddenWindowCloser> weak = weak_from_this();
    (void)desktop::post_to_main([weak, scheduled_run_ended] {
        if (const auto closer = weak.lock()) {
            closer->close_if_unneeded(scheduled_run_ended);
        }
    });
}

bool HiddenWindowCloser::slot_taken() {
    // An unusable slot lets no operation start any more.
    auto state = slot_.lock();
    return state && (*state)->busy;
}

void HiddenWindowCloser::close_if_unneeded(bool scheduled_run_ended) {
    if (scheduled_runs_.load() > 0 || slot_taken()) {
        return;
    }
    // A slot freed while the main window is open closes nothing.
    if (!scheduled_run_ended && !main_window_closed_) {
        return;
    }
    const auto window = app_.window(std::string(kHinotesWindowLabel));
    if (!window) {
        return;
    }
    const auto hidden = window->is_cloaked();
    // If the cloaked state cannot be read, the window stays open.
    if (hidden && *hidden) {
        (void)window->close();
    }
}

}  // namespace vellumtrack::app

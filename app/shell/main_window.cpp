/*
 * Connects one ManualRunSequence to the application: the page's commands pass through observe(),
 * the commands the sequence issues itself go through the dispatcher, and the main window's
 * destruction reaches it as page_gone(). Answers meant for the sequence are posted to the main
 * thread first, whichever thread a command answers on. The close guard works apart from this: it
 * holds the window open until the page's script answers or a timer runs out.
 */
#include "main_window.hpp"

#include <glib.h>

#include <chrono>
#include <string>
#include <utility>

#include "app_events.hpp"
#include "desktop/main_thread.hpp"

namespace vellumtrack::app {

namespace {

// A page that does not answer by then (still loading, or hung) keeps no window open.
constexpr guint kPageAnswerSeconds = 5;

void run_once_later(guint seconds, std::function<void()> task) {
    // The task lives on the heap because it must outlast this call; GLib calls the last function
    // when the source is removed, which frees it.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The close button: the page says whether it asks the user first; the window stays meanwhile.
bool ask_page_before_close(const desktop::Window& window) {
    // Shared by the script's answer and the timer: whichever comes first sets `settled`, and the
    // other then does nothing.
    struct Asking {
        desktop::Window window;
        bool settled = false;
    };
    const auto asking = std::make_shared<Asking>(Asking{window});
    const auto close_now = [asking] {
        if (!asking->settled) {
            // Set before destroy(), so that a callback arriving during it finds the matter
            // settled.
            asking->settled = true;
            (void)asking->window.destroy();
        }
    };
    window.eval(kAskPageBeforeCloseScript,
                [asking, close_now](const desktop::Result<nlohmann::json>& answer) {
                    // Only a literal true keeps the window: settling without destroying also
                    // disarms the timer. False, null or a script error falls through to
                    // close_now().
                    if (answer && *answer == true) {
                        asking->settled = true;
                    }
                    close_now();
                });
    run_once_later(kPageAnswerSeconds, close_now);
    return true;
}

// For measuring spans: the steady clock does not jump when the system time is changed, but its
// value is no time of day.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<MainWindowRuns> MainWindowRuns::create(desktop::App& app,
                                                       const CommandDispatcher& dispatcher) {
    // The private constructor is out of std::make_shared's reach. watch() has to wait until the
    // shared_ptr exists, as weak_from_this() would be empty inside the constructor and the
    // listener would ignore every event.
    std::shared_ptr<MainWindowRuns> runs(new MainWindowRuns(app, dispatcher));
    runs->watch();
    return runs;
}

MainWindowRuns::MainWindowRuns(desktop::App& app, const CommandDispatcher& dispatcher)
    : app_(app), dispatcher_(dispatcher) {
    ManualRunPorts ports;
    ports.hold = [&app] { app.hold(); };
    ports.release = [&app] { app.release(); };
    ports.invoke = [this](std::string_view command, const nlohmann::ordered_json& args,
                          std::function<void(CommandReply)> answered) {
        Responder responder([answered = std::move(answered)](CommandReply reply) {
            (void)desktop::post_to_main([answered, reply = std::move(reply)] { answered(reply); });
        });
        // No handler will answer an unknown command, so it is rejected here and the sequence still
        // gets a reply to act on.
        if (!dispatcher_.dispatch(command, args, responder)) {
            responder.reject("Command " + std::string(command) + " not found");
        }
    };
    ports.now_ms = steady_ms;
    sequence_ = std::make_unique<ManualRunSequence>(std::move(ports));
}

void MainWindowRuns::watch() {
    std::weak_ptr<MainWindowRuns> weak = weak_from_this();
    // The listener holds only a weak pointer, so registering it does not keep this object alive.
    app_.listen(desktop::kWindowDestroyedEvent, [weak](const desktop::Event& event) {
        const auto runs = weak.lock();
        if (runs && event.payload == std::string(kMainWindowLabel)) {
            runs->sequence_->page_gone();
        }
    });
}

std::function<void(CommandReply)> MainWindowRuns::observe(
    std::string_view command, nlohmann::ordered_json& args,
    std::function<void(CommandReply)> to_page) {
    auto observer = sequence_->page_invokes(command, args);
    // An empty observer means the command is no step of a run, and the page's callback goes back
    // unwrapped.
    if (!observer) {
        return to_page;
    }
    // The step's answer reaches the sequence before the page, which takes the next step on it.
    std::weak_ptr<MainWindowRuns> weak = weak_from_this();
    return
        [weak, observer = std::move(observer), to_page = std::move(to_page)](CommandReply reply) {
            (void)desktop::post_to_main([weak, observer, reply] {
                // This object may be gone by the time the posted task runs; the sequence went with
                // it, so the observer is then skipped, while the page still gets its answer.
                if (weak.lock()) {
                    observer(reply);
                }
            });
            to_page(std::move(reply));
        };
}

void MainWindowRuns::window_made(const desktop::Window& window) {
    (void)window.set_close_guard(ask_page_before_close);
}

}  // namespace vellumtrack::app

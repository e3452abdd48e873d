// The GTK side of App and Window. Only src/gtk/ sees these types.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/thread_pool.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/main_queue.hpp"

// Every function that touches GTK or WebKit asserts that it runs on the main thread, in every
// build: a call from another thread corrupts the toolkit's or the engine's memory silently and
// brings the program down much later, far from the cause.
#define VT_ASSERT_MAIN() ::vellumtrack::desktop::gtk::assert_main_thread(__func__)

namespace vellumtrack::desktop {
namespace detail {

struct WindowRecord {
    App::Impl* app = nullptr;
    std::string label;
    WindowOptions options;              // hooks and the geometry asked for
    gtk::GObjectPtr<GtkWindow> window;  // the on-screen window
    // Holds the view while the window is cloaked; made on first use and never on a display.
    gtk::GObjectPtr<GtkWindow> offscreen;
    // Our own reference: the view, its page and its pending requests outlive a move between the
    // two windows.
    gtk::GObjectPtr<WebKitWebView> view;
    gtk::GObjectPtr<WebKitUserContentManager> content;
    std::vector<std::pair<GObject*, gulong>> handlers;  // disconnected before the record dies
    bool destroyed = false;
    // Scripts evaluated before the first page was committed wait here.
    bool committed = false;
    // The address of the shown document, taken when its load was committed: a navigation on its
    // way elsewhere does not change it. Empty before the first commit.
    std::string committed_url;
    std::vector<std::function<void()>> waiting_scripts;
    // Page-side listeners of the current document: event name → listener ids.
    std::map<std::string, std::set<std::uint64_t>> page_listeners;
    // Events for this window's page that wait until it listens to them (emit_to_when_listening).
    std::vector<Event> held_events;
    bool apply_requested_geometry = false;  // a related view takes the page's window features
    std::weak_ptr<WindowRecord> opener;     // the window whose page opened this related view
    bool cloaked = false;
    bool shown_when_uncloaked = false;        // what show(), hide() and focus() asked while cloaked
    std::optional<std::string> load_failure;  // of the load that is about to finish
    // The bytes of this window's messages taken from the page and not yet answered (ipc.cpp).
    std::size_t message_bytes_in_flight = 0;
    // Asked before the window closes on a close request; true keeps it (Window::set_close_guard).
    std::function<bool(Window)> close_guard;
};

}  // namespace detail

namespace gtk {
// A page's message on its way out of the engine (ipc.cpp).
struct IncomingMessage;
}  // namespace gtk

struct App::Impl {
    App* owner = nullptr;
    AppOptions options;
    std::string application_id;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::string> launch_args;
    int exit_code = 0;
    bool exit_requested = false;
    bool started = false;

    gtk::GObjectPtr<GtkApplication> application;
    gtk::GObjectPtr<WebKitWebContext> web_context;
    std::vector<std::string> plugin_scripts;

    // Window registry: read from any thread, changed on the main thread.
    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<detail::WindowRecord>> windows;

    // Native listeners.
    std::mutex listeners_mutex;
    std::map<ListenerId, std::pair<std::string, EventHandler>> listeners;
    std::atomic<ListenerId> next_listener{1};

    // Downloads in flight hold their file name, so two never pick the same one.
    std::set<std::string> reserved_downloads;

    std::unique_ptr<ThreadPool> async_pool;
    std::unique_ptr<ThreadPool> blocking_pool;

    // Pages' messages waiting to be read off the main thread, one at a time (ipc.cpp).
    std::mutex reader_mutex;
    std::deque<std::function<void()>> reader_queue;
    bool reader_busy = false;
    // Messages sent to be read off the main thread and not yet delivered; while there are some,
    // the next message waits its turn behind them. Main thread.
    std::size_t messages_off_main = 0;
    // Large messages whose text is being copied out of the engine a slice per turn of the main
    // loop, in the order they came; a message behind them waits its turn. Main thread.
    std::deque<std::shared_ptr<gtk::IncomingMessage>> incoming;

    // Main thread.
    Status start();
    Result<Window> create_window_on_main(WindowOptions requested, WebKitWebView* related);
    void destroy_record(const std::shared_ptr<detail::WindowRecord>& record);
    void destroy_all_windows();
    std::shared_ptr<detail::WindowRecord> find_record(const std::string& label) const;
    std::shared_ptr<detail::WindowRecord> record_for_view(WebKitWebView* view) const;
    void deliver_event(const Event& event);
    void hold_or_deliver_event(const Event& event);
    void run_native_listeners(const Event& event);
    void handle_command_line(GApplicationCommandLine* command_line);
    void setup_web_context();
    void on_download_started(WebKitDownload* download);
};

namespace gtk {
// Builders of page-side script sources (ipc_scripts.cpp).
extern const char* const kIpcWorld;
extern const char* const kIpcHandler;
std::string isolated_bridge_script();
const char* page_ipc_script();
const char* link_click_script();

// ipc.cpp
void on_script_message(App::Impl& app, const std::shared_ptr<detail::WindowRecord>& record,
                       JSCValue* message, WebKitScriptMessageReply* reply);
void send_event_to_page(detail::WindowRecord& record, const Event& event);
// The held events of that name go to the page, which now listens to them.
void send_held_events(detail::WindowRecord& record, const std::string& event);
void evaluate_in_page(const std::shared_ptr<detail::WindowRecord>& record, std::string script,
                      std::function<void(Result<nlohmann::json>)> done);
}  // namespace gtk

}  // namespace vellumtrack::desktop

// Windows and their webviews, by label. A Window is a cheap handle: it holds no GTK object and
// may be copied to any thread; once its window has been destroyed every call answers an error.
//
// Thread affinity: every Window member may be called from any thread. Calls from a worker wait
// for the main thread (call_on_main); on the main thread they run at once. Hooks in
// WindowOptions always run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/error.hpp"

namespace vellumtrack::desktop {

namespace detail {
struct WindowRecord;
}

struct Position {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// Geometry in physical pixels (logical pixels times the monitor's scale).
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Monitor {
    std::string name;
    Rect geometry;
    int scale = 1;
};

class Window;

// Delivered on the main thread to native listeners (App::listen), and to pages that listen to
// it, each time a window has been destroyed, after its own on_destroyed hook; the payload is the
// window's label.
inline constexpr const char* kWindowDestroyedEvent = "desktop://window-destroyed";

// A load starts, its page becomes the one shown (Committed: its response has come, the previous
// document is gone), and it ends, whether the page and all it holds came or not.
enum class PageLoad { Started, Committed, Finished };

struct PageLoadEvent {
    PageLoad kind;
    std::string url;
    // Finished only. Why the page could not be loaded (a network or TLS failure, in the engine's
    // words); none when it was, or when the load was only cancelled or turned into a download.
    // The engine's error page then loads as a page of its own.
    std::optional<std::string> failure = std::nullopt;
    // Committed and Finished: the page's HTTP status; 0 when it came by no HTTP answer.
    int http_status = 0;
};

// A page asked for a new window (window.open, a link with a target).
struct NewWindowRequest {
    std::string url;
};

struct DownloadEvent {
    enum class Kind { Finished, Failed } kind;
    std::string url;    // where the file came from
    std::string path;   // where it was saved (or would have been)
    std::string error;  // Failed only
    // The file name the page suggested, made safe, before a name taken in the folder was
    // numbered; empty when no name was decided.
    std::string suggested_name = {};
};

// A page's alert(), confirm() or prompt(), or the question before it is left (beforeunload).
struct ScriptDialog {
    enum class Kind { Alert, Confirm, Prompt, BeforeUnload } kind = Kind::Alert;
    std::string message;
};

// How a hook answers a dialog without showing it. Accept: OK, leaving the page, or the prompt's
// default text; Cancel: cancelled, staying, or a prompt answered with null. An alert is closed
// either way.
enum class DialogAnswer { Accept, Cancel };

struct WindowOptions;

// The answer to a NewWindowRequest: nullopt refuses it; options create the new window as a
// view related to the asking one (same web process, window.opener works) and the page then
// loads into it. Where the options give no position or size, the page's requested ones apply.
using NewWindowResponse = std::optional<WindowOptions>;

struct WindowOptions {
    std::string label;
    // An embedded asset ("index.html"), an absolute URL, or empty for about:blank.
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<Position> position;  // absent: the system places the window
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool skip_taskbar = false;
    // Built cloaked (see Window::set_cloaked): never on screen until uncloaked, where it then
    // shows as `visible` says.
    bool cloaked = false;
    std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA for the window and its webview
    // Run at document start in the top frame of every page, in this order, after the layer's own
    // scripts and the plugins' scripts.
    std::vector<std::string> init_scripts;

    std::function<void(Window, const PageLoadEvent&)> on_page_load;
    // A load that failed (the failure of its Finished event, which still follows), with the
    // address it was for and the engine's text: answers the HTML page to show at that address in
    // place of the engine's own error page, or nullopt for the engine's.
    std::function<std::optional<std::string>(Window, const std::string& url,
                                             const std::string& failure)>
        on_load_failed;
    std::function<void(Window, const std::string& title)> on_title_changed;
    std::function<NewWindowResponse(Window, const NewWindowRequest&)> on_new_window;
    std::function<void(const std::string& label)> on_destroyed;
    // Downloads started in this window (in a view that it opened too, where that has no hook of
    // its own), reported when they end, even after the window that started them has closed.
    std::function<void(Window, const DownloadEvent&)> on_download;
    // Answers a page's dialog at once, before any plugin or the engine shows it; nullopt leaves it
    // to them (the dialog plugin's boxes, the engine's own).
    std::function<std::optional<DialogAnswer>(Window, const ScriptDialog&)> on_script_dialog;
};

class Window {
  public:
    Window() = default;
    explicit Window(std::weak_ptr<detail::WindowRecord> record, std::string label)
        : record_(std::move(record)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    bool is_alive() const;

    // show(), hide() and focus() of a cloaked window take effect when it is uncloaked.
    Status show() const;
    Status hide() const;
    // Leaves the minimised state, shows and raises the window and gives it the input focus.
    Status focus() const;
    Status unminimize() const;
    // Asks the window to close, as the user's close button does.
    Status close() const;
    // Closes the window at once, asking no close guard and no page.
    Status destroy() const;
    // From now on a close request (the close button, close()) asks `guard` first; true keeps the
    // window open, and its page then decides: its window.close() closes the window. Without a
    // guard a page cannot close its window.
    Status set_close_guard(std::function<bool(Window)> guard) const;
    Status set_title(const std::string& title) const;
    Status set_position(Position outer) const;  // physical pixels
    Status set_size(Size inner) const;          // logical pixels
    Status set_skip_taskbar(bool skip) const;   // also keeps the window out of pagers
    Status set_opacity(double opacity) const;   // 0 … 1
    Result<Position> outer_position() const;    // physical pixels
    Result<Size> outer_size() const;            // physical pixels
    Result<bool> is_visible() const;            // on screen: false while cloaked

    // A cloaked window is drawn on no display, X11 or Wayland, and has no taskbar entry, yet its
    // page runs as a visible one: document.visibilityState "visible", timers and animation
    // frames at full rate, downloads and commands as before. Its webview moves between the
    // on-screen window and one that is never mapped, keeping its page, its session and every
    // pending command and evaluation.
    Status set_cloaked(bool cloaked) const;
    Result<bool> is_cloaked() const;

    Status navigate(const std::string& url) const;  // an asset path or an absolute URL
    Result<std::string> url() const;                // the page's current URL
    // The address of the document the window shows, fixed when its load was committed: unlike
    // url(), a navigation still on its way does not change it. Empty before the first commit.
    Result<std::string> committed_url() const;

    // Evaluates a script in the page's top frame. The answer is the script's completion value as
    // JSON (undefined gives null), or an error that carries the thrown exception's text. A
    // script sent before the window's first page has been committed waits for it.
    // `done` runs on the main thread.
    void eval(std::string script, std::function<void(Result<nlohmann::json>)> done = {}) const;
    // The same, waiting for the answer. Never call it on the main thread: it answers an error
    // there instead of blocking the loop that must deliver the answer.
    Result<nlohmann::json> eval_wait(std::string script, std::chrono::milliseconds timeout) const;

    // Sends an event to this window only (and to native listeners), see events.hpp.
    void emit(const std::string& event, const nlohmann::json& payload) const;

    const std::weak_ptr<detail::WindowRecord>& record() const { return record_; }

  private:
    std::weak_ptr<detail::WindowRecord> record_;
    std::string label_;
};

}  // namespace vellumtrack::desktop

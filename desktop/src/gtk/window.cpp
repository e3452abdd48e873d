/*
 * Creates the web view windows, forwards their GTK and WebKit signals to the hooks in
 * WindowOptions, and implements the Window handle. create_window_on_main builds a WindowRecord,
 * enters it in the window map, connects the signals, lets the plugins attach and then starts the
 * page. Signal handlers receive the raw record and look up its owning pointer by label. A Window
 * holds a weak reference, and its operations go through with_record, which moves to the main
 * thread and refuses a destroyed window. Cloaking parks the view in an offscreen window;
 * destroy_record ends a window however it was closed.
 */
#include <cmath>
#include <cstdio>
#include <utility>

#include "desktop/assets.hpp"
#include "desktop/native.hpp"
#include "gtk/app_impl.hpp"

namespace vellumtrack::desktop {
namespace {

using detail::WindowRecord;
using nlohmann::json;

// Signal handlers get the raw record; every handler is disconnected before the record goes.
template <class F>
void connect(WindowRecord& record, gpointer object, const char* signal, F handler) {
    // The id is remembered with its object so that destroy_record can disconnect it. A handler
    // connected to the record without this helper would be left holding a pointer to a dead
    // record.
    gulong id = g_signal_connect(object, signal, G_CALLBACK(handler), &record);
    record.handlers.emplace_back(G_OBJECT(object), id);
}

std::shared_ptr<WindowRecord> shared(WindowRecord* record) {
    // Gives the handler an owning pointer, which keeps the record alive even if a hook destroys
    // the window halfway through. It is null once destroy_record has taken the record out of the
    // map.
    return record->app->find_record(record->label);
}

std::string resolve_url(const std::string& url) {
    // An empty address gives a blank page, one that parse_url accepts is used as it is, and
    // anything else is taken as the path of a bundled asset.
    if (url.empty()) {
        return "about:blank";
    }
    if (parse_url(url)) {
        return url;
    }
    return asset_url(url);
}

GdkRGBA to_rgba(std::uint32_t rgba) {
    // The bytes run red, green, blue, alpha from the top: 0xff800040 gives red 1.0, green 128/255
    // or about 0.50, blue 0.0 and alpha 64/255 or about 0.25.
    return GdkRGBA{static_cast<double>((rgba >> 24) & 0xff) / 255.0,
                   static_cast<double>((rgba >> 16) & 0xff) / 255.0,
                   static_cast<double>((rgba >> 8) & 0xff) / 255.0,
                   static_cast<double>(rgba & 0xff) / 255.0};
}

// Moves the view into `target`; the record's own reference keeps it, its page and its pending
// requests alive while it has no parent.
void move_view(WindowRecord& record, GtkWidget* target) {
    GtkWidget* view = GTK_WIDGET(record.view.get());
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (parent == target) {
        return;
    }
    // A GTK widget has one parent at a time, so it must leave the old container before the new one
    // takes it.
    if (parent) {
        gtk_container_remove(GTK_CONTAINER(parent), view);
    }
    gtk_container_add(GTK_CONTAINER(target), view);
    gtk_widget_show(view);
}

// An offscreen window has no monitor and no window manager: it sizes to what it is asked for, and
// its page keeps the viewport it had on screen.
void size_offscreen(WindowRecord& record, int width, int height) {
    // A size request is a minimum that an offscreen window follows directly, so the view gets this
    // size without a window manager taking part.
    gtk_widget_set_size_request(GTK_WIDGET(record.offscreen.get()), width, height);
}

// A related view waits for the engine's ready-to-show before its window is mapped, offscreen too.
void cloak(WindowRecord& record, bool map_offscreen = true) {
    if (record.cloaked) {
        return;
    }
    GtkWidget* window = GTK_WIDGET(record.window.get());
    GtkWidget* view = GTK_WIDGET(record.view.get());
    // Made on the first cloak and kept for later ones; destroy_record destroys it.
    if (!record.offscreen) {
        record.offscreen =
            gtk::GObjectPtr<GtkWindow>::retain(GTK_WINDOW(gtk_offscreen_window_new()));
    }
    int width = gtk_widget_get_allocated_width(view);
    int height = gtk_widget_get_allocated_height(view);
    // A view that has not been laid out yet reports a size of about 1 by 1. The window's own size
    // stands in for it, so a new 800 by 600 window is cloaked at 800 by 600.
    if (!gtk_widget_get_realized(view) || width <= 1 || height <= 1) {
        gtk_window_get_size(record.window.get(), &width, &height);
    }
    size_offscreen(record, width, height);
    // Must be read before the hide below, which would make every window look hidden when it is
    // uncloaked.
    record.shown_when_uncloaked = gtk_widget_get_visible(window);
    record.cloaked = true;
    // Off the display first, so that an emptied window is never drawn.
    gtk_widget_hide(window);
    move_view(record, GTK_WIDGET(record.offscreen.get()));
    // A related view passes false here; on_ready_to_show then shows the offscreen window when the
    // engine is ready.
    if (map_offscreen) {
        gtk_widget_show(GTK_WIDGET(record.offscreen.get()));
    }
}

void uncloak(WindowRecord& record) {
    if (!record.cloaked) {
        return;
    }
    record.cloaked = false;
    // The view goes back before the window is shown, so the window does not appear empty.
    move_view(record, GTK_WIDGET(record.window.get()));
    gtk_widget_hide(GTK_WIDGET(record.offscreen.get()));
    // A window that was hidden when cloaked, or was hidden while cloaked, stays hidden.
    if (record.shown_when_uncloaked) {
        gtk_widget_show_all(GTK_WIDGET(record.window.get()));
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    if (!self) {
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* committed = webkit_web_view_get_uri(view);
        self->committed_url = committed ? committed : "";
        // A new document: the old page's listeners went with it.
        self->page_listeners.clear();
        // Scripts that arrived before there was a page were queued, and they run once, at the
        // first commit. The list is moved out before the loop, so a script that touches
        // waiting_scripts does not disturb the iteration.
        if (!self->committed) {
            self->committed = true;
            auto waiting = std::move(self->waiting_scripts);
            self->waiting_scripts.clear();
            for (auto& run : waiting) {
                run();
            }
        }
    }
    if (event == WEBKIT_LOAD_STARTED) {
        // A new load must not report the failure of the one before it.
        self->load_failure.reset();
    }
    // Redirects are not reported: a load that is redirected twice still gives one Started, one
    // Committed and one Finished.
    if (event != WEBKIT_LOAD_REDIRECTED && self->options.on_page_load) {
        const char* uri = webkit_web_view_get_uri(view);
        const PageLoad kind = event == WEBKIT_LOAD_STARTED     ? PageLoad::Started
                              : event == WEBKIT_LOAD_COMMITTED ? PageLoad::Committed
                                                               : PageLoad::Finished;
        PageLoadEvent load{kind, uri ? uri : ""};
        if (event == WEBKIT_LOAD_FINISHED) {
            // Taken out as it is read, so a failure stored by on_load_failed is reported with one
            // Finished event and not again.
            load.failure = std::exchange(self->load_failure, std::nullopt);
        }
        // At the start there is no response for the new page yet. Later a status of 0 means that
        // no response or status code was available, as with a failed connection.
        if (event != WEBKIT_LOAD_STARTED) {
            WebKitWebResource* page = webkit_web_view_get_main_resource(view);
            WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
            load.http_status =
                response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
        }
        self->options.on_page_load(Window(self, self->label), load);
    }
}

// Comes right before the failed load's WEBKIT_LOAD_FINISHED. The engine's own error page follows
// unless the window's hook gives a page of its own, which then loads as the engine's would.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        WindowRecord* record) {
    VT_ASSERT_MAIN();
    // A load replaced by another one, or turned into a download, has not failed.
    if (error == nullptr ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR) {
        return FALSE;
    }
    auto self = shared(record);
    if (!self) {
        return FALSE;
    }
    // Stored before looking for a hook, so the Finished event carries the failure even when the
    // window supplies no page of its own.
    self->load_failure = error->message != nullptr ? error->message : "";
    if (!self->options.on_load_failed) {
        return FALSE;
    }
    const std::string address = failing_uri != nullptr ? failing_uri : "";
    const auto page =
        self->options.on_load_failed(Window(self, self->label), address, *self->load_failure);
    if (!page) {
        return FALSE;
    }
    // The failing address is passed as the address of the replacement page, so the view goes on
    // reporting where the user wanted to go.
    webkit_web_view_load_alternate_html(view, page->c_str(), address.c_str(), nullptr);
    // TRUE keeps the engine from loading its own error page over this one.
    return TRUE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    if (!self || !self->options.on_title_changed) {
        return;
    }
    const char* title = webkit_web_view_get_title(view);
    self->options.on_title_changed(Window(self, self->label), title ? title : "");
}

void on_ready_to_show(WebKitWebView* view, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    if (!self || self->destroyed) {
        return;
    }
    // Set for windows opened by a page, where window.open may ask for a place and a size.
    if (self->apply_requested_geometry) {
        WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
        GdkRectangle geometry{};
        webkit_window_properties_get_geometry(properties, &geometry);
        // Coordinates of 0, 0 count as no request, and a position given in the options wins. A
        // page asking just for 400 by 300 is resized but not moved.
        if (!self->options.position && (geometry.x != 0 || geometry.y != 0)) {
            gtk_window_move(self->window.get(), geometry.x, geometry.y);
        }
        if (geometry.width > 0 && geometry.height > 0) {
            gtk_window_resize(self->window.get(), geometry.width, geometry.height);
            // The view currently sits in the offscreen window, so resizing the real window alone
            // would not change the page's viewport.
            if (self->cloaked) {
                size_offscreen(*self, geometry.width, geometry.height);
            }
        }
    }
    if (self->cloaked) {
        // cloak recorded the window as hidden because it had not been shown yet; the wish in the
        // options replaces that. The offscreen window, left unmapped by cloak until now, is then
        // shown.
        self->shown_when_uncloaked = self->options.visible;
        gtk_widget_show(GTK_WIDGET(self->offscreen.get()));
    } else if (self->options.visible) {
        gtk_widget_show_all(GTK_WIDGET(self->window.get()));
        if (self->options.focus) {
            gtk_window_present(self->window.get());
        }
    }
}

ScriptDialog::Kind dialog_kind(WebKitScriptDialogType type) {
    switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            return ScriptDialog::Kind::Alert;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            return ScriptDialog::Kind::Confirm;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            return ScriptDialog::Kind::Prompt;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            break;
    }
    return ScriptDialog::Kind::BeforeUnload;
}

// Connected before any plugin's handler: an answer here is final, and the page goes on at once.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    // Without a hook the signal passes on to the plugin handlers and then to the engine.
    if (!self || self->destroyed || !self->options.on_script_dialog) {
        return FALSE;
    }
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    const std::optional<DialogAnswer> answer = self->options.on_script_dialog(
        Window(self, self->label), ScriptDialog{dialog_kind(type), message ? message : ""});
    // No answer from the hook means it declines, and the dialog is shown in the usual way.
    if (!answer) {
        return FALSE;
    }
    const bool accept = *answer == DialogAnswer::Accept;
    // Confirm and before-unload share the same yes or no result; an alert has none, so either
    // answer simply dismisses it.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, accept);
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && accept) {
        // Accepting a prompt answers with the default text the page offered. Dismissing it sets no
        // text, which the page sees as a cancelled prompt.
        webkit_script_dialog_prompt_set_text(dialog,
                                             webkit_script_dialog_prompt_get_default_text(dialog));
    }
    // Handled without a reference of our own: the engine closes the dialog when this returns.
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    // A window without the hook opens no pop-ups: returning null refuses the request.
    if (!self || !self->options.on_new_window) {
        return nullptr;
    }
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    NewWindowResponse response =
        self->options.on_new_window(Window(self, self->label), NewWindowRequest{uri ? uri : ""});
    if (!response) {
        return nullptr;
    }
    response->url.clear();  // the page loads its own address into the new view
    // The engine requires the new view to be related to the one that asked, so the current view is
    // handed on. The hook's response supplies the options, label included.
    auto created = self->app->create_window_on_main(std::move(*response), self->view.get());
    if (!created) {
        std::fprintf(stderr, "[desktop] new window refused: %s\n", created.error().message.c_str());
        return nullptr;
    }
    // The handle does not expose the view, so the record is looked up again by label.
    auto child = self->app->find_record(created->label());
    if (!child) {
        return nullptr;
    }
    child->opener = self;
    // Nothing is loaded or shown here. The engine fills the returned view itself and then emits
    // ready-to-show, where the window becomes visible.
    return GTK_WIDGET(child->view.get());
}

gboolean on_script_message_signal(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    // FALSE leaves the message unhandled; TRUE below tells the engine that the reply is taken care
    // of.
    if (!self || self->destroyed) {
        return FALSE;
    }
    gtk::on_script_message(*self->app, self, message, reply);
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    // Without a guard GTK's default handling follows, which destroys the window.
    if (!self || !self->close_guard) {
        return FALSE;
    }
    // A copy: the guard may replace itself.
    const auto guard = self->close_guard;
    // The guard returns true to keep the window open, which matches GTK's meaning of TRUE: stop
    // the close here.
    return guard(Window(self, self->label)) ? TRUE : FALSE;
}

// The page's window.close(): only a window whose close its page decides goes.
void on_page_close(WebKitWebView*, WindowRecord* record) {
    VT_ASSERT_MAIN();
    auto self = shared(record);
    // The guard has to exist but is not asked: the page itself has decided, so the window is
    // destroyed without a delete-event.
    if (self && self->close_guard && !self->destroyed && self->window) {
        gtk_widget_destroy(GTK_WIDGET(self->window.get()));
    }
}

void on_window_destroy(GtkWidget*, WindowRecord* record) {
    VT_ASSERT_MAIN();
    // Window::destroy, an accepted close and the page's own close all arrive here through the
    // destroy signal, so the clean-up stands in one place.
    if (auto self = shared(record)) {
        self->app->destroy_record(self);
    }
}

// Runs fn with the live record on the main thread; a destroyed window answers an error.
template <class F>
auto with_record(const std::weak_ptr<WindowRecord>& weak, const std::string& label, F fn) {
    using R = std::invoke_result_t<F&, WindowRecord&>;
    return call_on_main([&]() -> typename detail::MainCall<R>::type {
        // Locked on the main thread, where windows are also destroyed, so the window cannot go
        // between this check and fn. The owning pointer keeps the record until fn is done.
        auto record = weak.lock();
        if (!record || record->destroyed) {
            return err(Error{"ウィンドウ " + label + " は閉じられています"});
        }
        // An operation without a result reports plain success, so its callers still get a Status
        // that can carry the closed-window error.
        if constexpr (std::is_void_v<R>) {
            fn(*record);
            return {};
        } else {
            return fn(*record);
        }
    });
}

}  // namespace

void App::Impl::destroy_record(const std::shared_ptr<WindowRecord>& record) {
    VT_ASSERT_MAIN();
    // Makes a second call harmless, for instance when clean-up comes round again from a hook or a
    // signal.
    if (record->destroyed) {
        return;
    }
    // Set before anything else, so that code reached from the steps below already sees a dead
    // window and gets an error.
    record->destroyed = true;
    for (auto& [object, id] : record->handlers) {
        // Destroying a widget may already have dropped its handlers, and disconnecting an unknown
        // id makes GLib log a warning.
        if (g_signal_handler_is_connected(object, id)) {
            g_signal_handler_disconnect(object, id);
        }
    }
    record->handlers.clear();
    if (record->content) {
        webkit_user_content_manager_unregister_script_message_handler_in_world(
            record->content.get(), gtk::kIpcHandler, gtk::kIpcWorld);
    }
    {
        std::lock_guard lock(windows_mutex);
        auto it = windows.find(record->label);
        // The label alone is not enough: the entry is erased only if it is still this record and
        // not another window under the same label.
        if (it != windows.end() && it->second == record) {
            windows.erase(it);
        }
    }
    // Scripts still waiting for a page answer now, with an error.
    auto waiting = std::move(record->waiting_scripts);
    record->waiting_scripts.clear();
    // Run after the map lock has been released, so a callback may look up or create windows
    // without a deadlock.
    for (auto& run : waiting) {
        run();
    }
    record->page_listeners.clear();
    if (record->offscreen) {
        // The on-screen window is going; a cloaked view goes with the window that holds it.
        gtk_widget_destroy(GTK_WIDGET(record->offscreen.get()));
        record->offscreen.reset();
    }
    // The record's own references go last, once the steps that may still need the objects are
    // over.
    record->view.reset();
    record->content.reset();
    record->window.reset();
    // By now the record is out of the map, so the hook may open a new window with the same label.
    if (record->options.on_destroyed) {
        record->options.on_destroyed(record->label);
    }
    deliver_event(Event{kWindowDestroyedEvent, record->label, std::nullopt});
}

Result<Window> App::Impl::create_window_on_main(WindowOptions requested, WebKitWebView* related) {
    VT_ASSERT_MAIN();
    // The web context exists once the application has started; before that no view can be made.
    if (!web_context) {
        return err(Error{"アプリケーションがまだ起動していません"});
    }
    if (requested.label.empty()) {
        return err(Error{"a window needs a label"});
    }
    // The label is the map key and the way each signal handler finds its record, so two live
    // windows must not share one.
    if (find_record(requested.label)) {
        return err(Error{"a window labelled " + requested.label + " already exists"});
    }
    auto record = std::make_shared<WindowRecord>();
    record->app = this;
    record->label = requested.label;

    auto content =
        gtk::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Registered before any page loads, so the bridge script finds its handler from the first
    // document on. destroy_record unregisters the same name and world.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), gtk::kIpcHandler, gtk::kIpcWorld);
    // A null world means the page's own script world. Scripts go into the top frame only and run
    // before the document's own.
    auto add_script = [&](const char* source, const char* world) {
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                     world, nullptr, nullptr)
                  : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                           nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    // Scripts run in the order they are added: the bridge and the page's IPC script come first, so
    // plugin scripts and then the window's init scripts can build on them.
    add_script(gtk::isolated_bridge_script().c_str(), gtk::kIpcWorld);
    add_script(gtk::page_ipc_script(), nullptr);
    for (const auto& source : plugin_scripts) {
        add_script(source.c_str(), nullptr);
    }
    for (const auto& source : requested.init_scripts) {
        add_script(source.c_str(), nullptr);
    }

    // A related view takes its web context from the view it is related to, so the context is
    // passed only for an independent one.
    GtkWidget* view_widget =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", content.get(), nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                          "user-content-manager", content.get(), nullptr));
    // A new view has just a floating reference. This one of our own lets the view outlive its
    // parent container when cloak moves it.
    auto view = gtk::GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(view_widget));
    WebKitSettings* settings = webkit_web_view_get_settings(view.get());
    // The new-window hook decides about pop-ups, not the engine's pop-up blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto window = gtk::GObjectPtr<GtkWindow>::retain(GTK_WINDOW(window_widget));
    gtk_window_set_title(window.get(), requested.title.c_str());
    gtk_window_set_default_size(window.get(), requested.width, requested.height);
    gtk_window_set_resizable(window.get(), requested.resizable);
    gtk_window_set_skip_taskbar_hint(window.get(), requested.skip_taskbar);
    // The taskbar and the pager follow the same option here and in set_skip_taskbar.
    gtk_window_set_skip_pager_hint(window.get(), requested.skip_taskbar);
    if (requested.position) {
        gtk_window_move(window.get(), requested.position->x, requested.position->y);
    }
    if (requested.background_rgba) {
        GdkRGBA color = to_rgba(*requested.background_rgba);
        webkit_web_view_set_background_color(view.get(), &color);
    }
    gtk_container_add(GTK_CONTAINER(window.get()), view_widget);
    gtk_application_add_window(application.get(), window.get());

    record->window = window;
    record->view = view;
    record->content = content;
    record->apply_requested_geometry = related != nullptr;
    // From here on requested is moved out, so the options are read through the record.
    record->options = std::move(requested);
    {
        // The record has to be in the map before the signals are connected, since each handler
        // looks it up there and gives up if it is missing.
        std::lock_guard lock(windows_mutex);
        windows[record->label] = record;
    }

    connect(*record, view.get(), "load-changed", on_load_changed);
    connect(*record, view.get(), "load-failed", on_load_failed);
    connect(*record, view.get(), "notify::title", on_title_changed);
    connect(*record, view.get(), "create", on_create);
    connect(*record, view.get(), "ready-to-show", on_ready_to_show);
    connect(*record, view.get(), "script-dialog", on_script_dialog);
    // The part after the two colons selects a message handler by name, so it has to agree with
    // kIpcHandler.
    connect(*record, content.get(), "script-message-with-reply-received::vellumtrack",
            on_script_message_signal);
    connect(*record, window.get(), "destroy", on_window_destroy);
    connect(*record, window.get(), "delete-event", on_delete_event);
    connect(*record, view.get(), "close", on_page_close);

    Window handle(record, record->label);
    // Plugins see a window that is registered and connected but has not loaded anything, so the
    // scripts they add reach the first document too.
    for (auto& plugin : plugins) {
        plugin->window_created(*owner, handle);
    }
    if (record->options.cloaked) {
        // Realized, so that a close request reaches it while it is off every display.
        gtk_widget_realize(window_widget);
        // An independent window is mapped offscreen at once; a related one waits for
        // ready-to-show.
        cloak(*record, !related);
    }
    if (related) {
        // The engine loads the page into the related view, then asks to show it.
        return handle;
    }
    webkit_web_view_load_uri(view.get(), resolve_url(record->options.url).c_str());
    if (record->cloaked) {
        // The window has not been shown yet, so cloak noted it as hidden; the caller's wish is put
        // in its place for uncloak.
        record->shown_when_uncloaked = record->options.visible;
    } else if (record->options.visible) {
        gtk_widget_show_all(window_widget);
        if (record->options.focus) {
            gtk_window_present(window.get());
        }
    } else {
        // A hidden window still gets its native window, and the view is marked visible inside it,
        // so the page can load before the first show.
        gtk_widget_realize(window_widget);
        gtk_widget_show(view_widget);
    }
    return handle;
}

bool Window::is_alive() const {
    auto record = record_.lock();
    // A snapshot only: the window may be closed right after, so callers still have to handle the
    // error from the operation that follows.
    return record && !record->destroyed;
}

Status Window::show() const {
    return with_record(record_, label_, [](WindowRecord& r) {
        // While cloaked, show and hide change only what uncloak will do; showing the real window
        // now would put an empty frame on the display.
        if (r.cloaked) {
            r.shown_when_uncloaked = true;
        } else {
            gtk_widget_show_all(GTK_WIDGET(r.window.get()));
        }
    });
}

Status Window::hide() const {
    return with_record(record_, label_, [](WindowRecord& r) {
        if (r.cloaked) {
            r.shown_when_uncloaked = false;
        } else {
            gtk_widget_hide(GTK_WIDGET(r.window.get()));
        }
    });
}

Status Window::focus() const {
    return with_record(record_, label_, [](WindowRecord& r) {
        // Done for a cloaked window too, so it is not minimized when it comes back.
        gtk_window_deiconify(r.window.get());
        if (r.cloaked) {
            // The window will be visible after uncloaking, but the request to present it is not
            // remembered.
            r.shown_when_uncloaked = true;
            return;
        }
        gtk_widget_show_all(GTK_WIDGET(r.window.get()));
        gtk_window_present(r.window.get());
    });
}

Status Window::unminimize() const {
    return with_record(record_, label_,
                       [](WindowRecord& r) { gtk_window_deiconify(r.window.get()); });
}

Status Window::close() const {
    // Goes through delete-event, so the close guard may keep the window open. Success means that
    // the close was requested, not that the window is gone.
    return with_record(record_, label_, [](WindowRecord& r) { gtk_window_close(r.window.get()); });
}

Status Window::destroy() const {
    // Skips delete-event and with it the close guard.
    return with_record(record_, label_,
                       [](WindowRecord& r) { gtk_widget_destroy(GTK_WIDGET(r.window.get())); });
}

Status Window::set_close_guard(std::function<bool(Window)> guard) const {
    return with_record(record_, label_,
                       [&guard](WindowRecord& r) { r.close_guard = std::move(guard); });
}

Status Window::set_title(const std::string& title) const {
    return with_record(record_, label_, [&](WindowRecord& r) {
        gtk_window_set_title(r.window.get(), title.c_str());
    });
}

Status Window::set_position(Position outer) const {
    return with_record(record_, label_, [&](WindowRecord& r) {
        // The position comes in device pixels and GTK wants logical ones. At scale 2, 301, 200
        // becomes 150, 100, because the division drops the remainder.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window.get()));
        gtk_window_move(r.window.get(), outer.x / scale, outer.y / scale);
    });
}

Status Window::set_size(Size inner) const {
    return with_record(record_, label_, [&](WindowRecord& r) -> Status {
        if (inner.width <= 0 || inner.height <= 0) {
            return err(Error{"a window size must be positive"});
        }
        gtk_window_resize(r.window.get(), inner.width, inner.height);
        // Both windows take the size: the offscreen one so that the page lays out anew now, the
        // real one so that it fits after uncloaking.
        if (r.cloaked) {
            size_offscreen(r, inner.width, inner.height);
        }
        return {};
    });
}

Status Window::set_skip_taskbar(bool skip) const {
    return with_record(record_, label_, [&](WindowRecord& r) {
        gtk_window_set_skip_taskbar_hint(r.window.get(), skip);
        gtk_window_set_skip_pager_hint(r.window.get(), skip);
    });
}

Status Window::set_opacity(double opacity) const {
    return with_record(record_, label_, [&](WindowRecord& r) {
        // Values out of range are clamped, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
        gtk_widget_set_opacity(GTK_WIDGET(r.window.get()), std::clamp(opacity, 0.0, 1.0));
    });
}

Result<Position> Window::outer_position() const {
    return with_record(record_, label_, [](WindowRecord& r) -> Result<Position> {
        int x = 0, y = 0;
        gtk_window_get_position(r.window.get(), &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window.get()));
        // Converts back to device pixels: 150, 100 at scale 2 gives 300, 200, so an odd coordinate
        // given to set_position comes back one lower.
        return Position{x * scale, y * scale};
    });
}

Result<Size> Window::outer_size() const {
    return with_record(record_, label_, [](WindowRecord& r) -> Result<Size> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window.get()));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window.get()));
        // The native window knows its frame extents, title bar and borders included. Before the
        // window is realized there is none, and the size without a frame is the best answer
        // available.
        if (gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return Size{frame.width * scale, frame.height * scale};
        }
        int width = 0, height = 0;
        gtk_window_get_size(r.window.get(), &width, &height);
        return Size{width * scale, height * scale};
    });
}

Result<bool> Window::is_visible() const {
    return with_record(record_, label_, [](WindowRecord& r) -> Result<bool> {
        // Tells whether the real window is shown, so a cloaked window answers false even when it
        // is due to appear on uncloaking.
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(r.window.get())));
    });
}

Status Window::set_cloaked(bool cloaked) const {
    return with_record(record_, label_, [cloaked](WindowRecord& r) {
        if (cloaked) {
            // A window without a native window could not receive a close request while cloaked.
            gtk_widget_realize(GTK_WIDGET(r.window.get()));
            cloak(r);
        } else {
            uncloak(r);
        }
    });
}

Result<bool> Window::is_cloaked() const {
    return with_record(record_, label_, [](WindowRecord& r) -> Result<bool> { return r.cloaked; });
}

Status Window::navigate(const std::string& url) const {
    return with_record(record_, label_, [&](WindowRecord& r) {
        webkit_web_view_load_uri(r.view.get(), resolve_url(url).c_str());
    });
}

Result<std::string> Window::url() const {
    return with_record(record_, label_, [](WindowRecord& r) -> Result<std::string> {
        // The address the view points at now, which during a load may not have arrived yet;
        // committed_url gives that of the last committed document.
        const char* uri = webkit_web_view_get_uri(r.view.get());
        return std::string(uri ? uri : "");
    });
}

Result<std::string> Window::committed_url() const {
    return with_record(record_, label_,
                       [](WindowRecord& r) -> Result<std::string> { return r.committed_url; });
}

void Window::eval(std::string script, std::function<void(Result<json>)> done) const {
    // Holds the record weakly, so a queued script does not keep a closed window alive. The label
    // is copied because the error text needs it when the record is gone.
    auto task = [weak = record_, label = label_, script = std::move(script),
                 done = std::move(done)]() mutable {
        auto record = weak.lock();
        if (!record) {
            if (done) {
                done(err(Error{"ウィンドウ " + label + " は閉じられています"}));
            }
            return;
        }
        gtk::evaluate_in_page(record, std::move(script), std::move(done));
    };
    if (is_main_thread()) {
        task();
    } else {
        post_to_main(std::move(task));
    }
}

Result<json> Window::eval_wait(std::string script, std::chrono::milliseconds timeout) const {
    // The answer comes through the main loop, which this wait would stop.
    if (is_main_thread()) {
        return err(Error{"eval_wait would block the main loop; use eval"});
    }
    // Shared because std::function needs a callable that can be copied, and because the callback
    // may outlive this call: after a timeout a late answer is stored in the promise and nobody
    // reads it.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    eval(std::move(script),
         [promise](Result<json> answer) mutable { promise->set_value(std::move(answer)); });
    // Leaves the callback as the only owner, so if it is dropped unanswered the promise breaks and
    // the wait ends early.
    promise.reset();
    // A broken promise also counts as ready and is reported below as a closed window. Running out
    // of time does not stop the script.
    if (future.wait_for(timeout) != std::future_status::ready) {
        return err(Error{"ページから時間内に応答がありませんでした"});
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err(Error{"ウィンドウ " + label_ + " は閉じられています"});
    }
}

void Window::emit(const std::string& event, const nlohmann::json& payload) const {
    auto record = record_.lock();
    // Unlike the other operations this reports nothing: an event for a window that is gone is
    // simply dropped.
    if (record && record->app) {
        record->app->owner->emit_to(label_, event, payload);
    }
}

namespace native {

GtkWindow* gtk_window(const Window& window) {
    VT_ASSERT_MAIN();
    auto record = window.record().lock();
    // The pointer is borrowed from the record, so use it on the main thread and take a reference
    // to keep it longer; a destroyed window gives null.
    return record && !record->destroyed ? record->window.get() : nullptr;
}

WebKitWebView* web_view(const Window& window) {
    VT_ASSERT_MAIN();
    auto record = window.record().lock();
    return record && !record->destroyed ? record->view.get() : nullptr;
}

}  // namespace native
}  // namespace vellumtrack::desktop

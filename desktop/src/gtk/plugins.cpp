/*
 * Implements the deep-link, opener, dialog and notification plugins on top of GIO, GTK and
 * WebKitGTK. Page commands arrive in handle, which returns false for a name it does not know and
 * true once it has answered through the responder, a rejection included. The window_created hooks
 * attach a script or signal handlers to the view of a new window. Toolkit work runs on the main
 * thread: call_on_main carries it there when the caller needs the result, post_to_main when it
 * does not. The blocking folder picker refuses the main thread, while the blocking error box
 * insists on it.
 */
#include <algorithm>
#include <cctype>
#include <future>

#include "desktop/deep_link.hpp"
#include "desktop/dialog.hpp"
#include "desktop/native.hpp"
#include "desktop/notification.hpp"
#include "desktop/opener.hpp"
#include "gtk/app_impl.hpp"

namespace vellumtrack::desktop {

using nlohmann::json;

// ---- deep links ----

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {
    // Folded to lower case once, here, because is_deep_link compares schemes exactly. The unsigned
    // char parameter keeps tolower defined for bytes above 127.
    for (auto& scheme : schemes_) {
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
}

bool DeepLinkPlugin::is_deep_link(std::string_view text) const {
    auto parts = parse_url(text);
    return parts && std::find(schemes_.begin(), schemes_.end(), parts->scheme) != schemes_.end();
}

Status DeepLinkPlugin::start(App& app) {
    std::vector<std::string> links;
    const auto& args = app.launch_args();
    // Index 0 is the program itself, so the search starts at 1; other arguments may stand between
    // the links.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (is_deep_link(args[i])) {
            links.push_back(args[i]);
        }
    }
    // A launch without links leaves current_ untouched instead of storing an empty list.
    if (!links.empty()) {
        std::lock_guard lock(mutex_);
        current_ = std::move(links);
    }
    return {};
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool DeepLinkPlugin::handle(std::string_view command, Invocation& call) {
    if (command != "get_current") {
        return false;
    }
    auto links = current();
    // When no link has been stored the page gets null, not an empty array.
    call.responder.resolve(links ? json(*links) : json(nullptr));
    return true;
}

void DeepLinkPlugin::second_instance(App& app, const CommandLine& launch) {
    // Stricter than start: the launch must be the program plus exactly one link. Two arguments
    // with a link in second place pass; the same link followed by a flag is ignored.
    if (launch.args.size() != 2 || !is_deep_link(launch.args[1])) {
        return;
    }
    {
        // The link is stored before the event goes out, so a listener that asks for get_current
        // already sees it. The lock ends with this block and is not held during emit.
        std::lock_guard lock(mutex_);
        current_ = std::vector<std::string>{launch.args[1]};
    }
    app.emit(kDeepLinkNewUrlEvent, json::array({launch.args[1]}));
}

// ---- opener ----

void OpenerPlugin::window_created(App&, const Window& window) {
    // Nothing is injected when link interception is off or the window has no live view.
    WebKitWebView* view = intercept_links_ ? native::web_view(window) : nullptr;
    if (view == nullptr) {
        return;
    }
    // Runs in the top frame before the page's own scripts, and in the kIpcWorld script world, so
    // the page shares its document but not its variables.
    WebKitUserScript* script = webkit_user_script_new_for_world(
        gtk::link_click_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gtk::kIpcWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    // The content manager keeps its own reference to the script; this gives up ours.
    webkit_user_script_unref(script);
}

bool OpenerPlugin::handle(std::string_view command, Invocation& call) {
    if (command != "open_url") {
        return false;
    }
    auto url = call.arg<std::string>("url");
    // A missing or mistyped argument is still a handled command: the page gets a rejection and the
    // caller gets true.
    if (!url) {
        call.responder.reject(url.error());
        return true;
    }
    // A call that carries no scope is refused just like an address outside it. open_url and
    // open_path check no scope themselves, so addresses that come from a page have to pass here
    // first.
    if (!call.scope || !scope_url_allowed(*call.scope, *url)) {
        call.responder.reject("Not allowed to open url " + *url);
        return true;
    }
    auto status = open_url(*url);
    if (status) {
        call.responder.resolve(nullptr);
    } else {
        call.responder.reject(status.error().message);
    }
    return true;
}

namespace {

// What the user asked to open, as the failure texts name it.
struct OpenTarget {
    // Decides how the default handler is looked up and which failure text is used.
    enum class Kind { Folder, File, WebAddress, OtherAddress } kind;
    std::string uri;
    std::string shown;   // the path of a folder or file, else the address
    std::string scheme;  // of an address
};

OpenTarget file_target(const std::filesystem::path& path, std::string uri) {
    std::error_code ignored;
    // The overload with an error code does not throw: a path that is missing or cannot be examined
    // simply counts as a file.
    const bool folder = std::filesystem::is_directory(path, ignored);
    return {folder ? OpenTarget::Kind::Folder : OpenTarget::Kind::File, std::move(uri),
            path.string(), "file"};
}

OpenTarget url_target(const std::string& url) {
    const char* peeked = g_uri_peek_scheme(url.c_str());
    const std::string scheme = peeked ? peeked : "";
    if (scheme == "file") {
        // A file address is classed by what it points to, so its failure texts speak of a folder
        // or file. One that cannot be turned into a path falls through and is treated as an
        // OtherAddress with the scheme file.
        if (gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr)) {
            OpenTarget target = file_target(path, url);
            g_free(path);
            return target;
        }
    }
    const bool web = scheme == "http" || scheme == "https";
    return {web ? OpenTarget::Kind::WebAddress : OpenTarget::Kind::OtherAddress, url, url, scheme};
}

// The default handler as the launch looks it up: by content type for a file, by scheme for any
// other address. Main thread.
bool has_default_handler(const OpenTarget& target) {
    // Asked after a launch has failed, to choose between the two failure texts. An address without
    // a scheme leaves this null and so counts as having no handler.
    GAppInfo* handler = nullptr;
    if (target.kind == OpenTarget::Kind::Folder || target.kind == OpenTarget::Kind::File) {
        GFile* file = g_file_new_for_uri(target.uri.c_str());
        handler = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    } else if (!target.scheme.empty()) {
        handler = g_app_info_get_default_for_uri_scheme(target.scheme.c_str());
    }
    if (handler == nullptr) {
        return false;
    }
    g_object_unref(handler);
    return true;
}

std::string no_handler_text(const OpenTarget& target) {
    switch (target.kind) {
        case OpenTarget::Kind::Folder:
            return "フォルダを開くファイルマネージャーが登録されていません: " + target.shown;
        case OpenTarget::Kind::File:
            return "ファイルを開くアプリケーションが登録されていません: " + target.shown;
        case OpenTarget::Kind::WebAddress:
            return "アドレスを開くウェブブラウザが登録されていません: " + target.shown;
        case OpenTarget::Kind::OtherAddress:
            // This text also names the scheme, so it is built after the switch. With no default
            // label the compiler can warn when a new Kind is not handled here.
            break;
    }
    return "「" + target.scheme +
           ":」のアドレスを開くアプリケーションが登録されていません: " + target.shown;
}

std::string launch_failed_text(const OpenTarget& target, const std::string& cause) {
    switch (target.kind) {
        case OpenTarget::Kind::Folder:
            return "フォルダを開けませんでした（" + target.shown + "）: " + cause;
        case OpenTarget::Kind::File:
            return "ファイルを開けませんでした（" + target.shown + "）: " + cause;
        case OpenTarget::Kind::WebAddress:
        case OpenTarget::Kind::OtherAddress:
            break;
    }
    return "アドレスを開けませんでした（" + target.shown + "）: " + cause;
}

Status launch_default(const OpenTarget& target) {
    // The lambda borrows target by reference, so it depends on call_on_main not returning before
    // the lambda has run or been dropped.
    return call_on_main([&]() -> Status {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(target.uri.c_str(), nullptr, &error)) {
            return {};
        }
        // Copied before g_clear_error frees the message it points to.
        const std::string cause = error ? error->message : "";
        g_clear_error(&error);
        // GLib's own text names no application and comes in the system's language.
        return err(Error{has_default_handler(target) ? launch_failed_text(target, cause)
                                                     : no_handler_text(target)});
    });
}

}  // namespace

Status OpenerPlugin::open_url(const std::string& url) {
    return launch_default(url_target(url));
}

Status OpenerPlugin::open_path(const std::filesystem::path& path) {
    // g_filename_to_uri takes absolute paths only, so a relative one is first resolved against the
    // current directory. The error below still shows the path as the caller gave it.
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (!uri) {
        return err(Error{"ファイルのパスではありません: " + path.string()});
    }
    // The target holds its own copy of the address, so the GLib string can be freed before the
    // launch.
    OpenTarget target = file_target(absolute, uri);
    g_free(uri);
    return launch_default(target);
}

// ---- dialogs ----

void DialogPlugin::pick_folder(std::optional<Window> parent, FolderDialog request,
                               std::function<void(std::optional<std::string>)> done) {
    // The task owns everything it uses, because off the main thread it runs after pick_folder has
    // returned.
    auto task = [parent = std::move(parent), request = std::move(request),
                 done = std::move(done)]() mutable {
        VT_ASSERT_MAIN();
        GtkWindow* owner = parent ? native::gtk_window(*parent) : nullptr;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        // Without an owner there is no window to block, so the dialog is not modal.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), owner != nullptr);
        if (!request.start_folder.empty()) {
            // A folder that is gone leaves the toolkit's own start.
            (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                      request.start_folder.c_str());
        }
        // The callback lives on the heap because the answer comes long after this task has ended.
        // It belongs to the signal connection, whose destroy notifier below deletes it.
        auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                std::optional<std::string> picked;
                // Cancelling or closing the dialog leaves picked empty, which is how done tells it
                // from a chosen folder.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                        picked = path;
                        g_free(path);
                    }
                }
                auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                // Emptied after the call, so that the destroy notifier does not report a second,
                // empty answer for the same dialog.
                if (*fn) {
                    (*fn)(std::move(picked));
                    *fn = nullptr;
                }
                // Gives up the reference from gtk_file_chooser_native_new. When the dialog goes
                // its signal closure goes too, and the notifier deletes the callback.
                g_object_unref(dialog);
            }),
            callback,
            +[](gpointer data, GClosure*) {
                auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                if (*fn) {
                    (*fn)(std::nullopt);  // the dialog went away without an answer
                }
                delete fn;
            },
            G_CONNECT_DEFAULT);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    };
    if (is_main_thread()) {
        task();
    } else {
        // With the queue closed the task is destroyed and done is not called; pick_folder_wait
        // notices this through its broken promise.
        post_to_main(std::move(task));
    }
}

Result<std::optional<std::string>> DialogPlugin::pick_folder_wait(std::optional<Window> parent,
                                                                  FolderDialog request) {
    // The answer is delivered by the main loop, so waiting for it on that loop's own thread would
    // never end.
    if (is_main_thread()) {
        return err(Error{"pick_folder_wait would block the main loop; use pick_folder"});
    }
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    pick_folder(std::move(parent), std::move(request), [promise](std::optional<std::string> path) {
        promise->set_value(std::move(path));
    });
    // Leaves the callback as the only owner of the promise. If the queued task is dropped at
    // shutdown, the promise breaks and get throws instead of waiting for good.
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err(Error{detail::kMainLoopEnded});
    }
}

Status DialogPlugin::show_error_wait(const ErrorBox& box) {
    // gtk_dialog_run below spins a main loop of its own, so this wait keeps the interface alive,
    // but GTK allows it on the main thread only.
    if (!is_main_thread()) {
        return err(Error{"show_error_wait belongs to the main thread"});
    }
    // The texts go through a "%s" format, so a percent sign in a path or message is shown as it is
    // and not read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", box.headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    // Paths and texts the user may want to copy; the focus stays on the button, so that nothing
    // starts selected.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = labels; item != nullptr; item = item->next) {
        if (GTK_IS_LABEL(item->data)) {
            gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
        }
    }
    // Frees the list cells only; the labels still belong to the message area.
    g_list_free(labels);
    if (GtkWidget* close =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)) {
        gtk_widget_grab_focus(close);
    }
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    // gtk_dialog_run returns without destroying the dialog, whatever the response was.
    gtk_widget_destroy(dialog);
    return {};
}

namespace {

// Shows alert and confirm in a GTK box without blocking: it returns TRUE at once, and the page is
// released later from the box's response handler.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    VT_ASSERT_MAIN();
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;  // prompt and before-unload keep the engine's own dialogs
    }
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // A cloaked view's toplevel is on no display: its box stands alone.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a cloaked view the toplevel is the offscreen window, so the box gets no parent.
    const bool on_screen = GTK_IS_WINDOW(toplevel) && !GTK_IS_OFFSCREEN_WINDOW(toplevel);
    GtkWidget* box = gtk_message_dialog_new(
        on_screen ? GTK_WINDOW(toplevel) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    // The page waits until the box answers; the dialog object lives until then.
    webkit_script_dialog_ref(dialog);
    // The reference just taken belongs to this connection. The notifier drops it even when the box
    // is destroyed along with its parent and no response is ever emitted.
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
            // An alert has no result to set. For a confirm, OK alone means yes; Cancel and closing
            // the box both mean no.
            if (webkit_script_dialog_get_dialog_type(script_dialog) ==
                WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                webkit_script_dialog_confirm_set_confirmed(script_dialog,
                                                           response == GTK_RESPONSE_OK);
            }
            // This lets the waiting page go on, so the confirm result has to be set before it.
            webkit_script_dialog_close(script_dialog);
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        dialog,
        +[](gpointer data, GClosure*) {
            webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data));
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show(box);
    return TRUE;
}

}  // namespace

void DialogPlugin::window_created(App&, const Window& window) {
    if (WebKitWebView* view = native::web_view(window)) {
        // The window's own hook is connected earlier, so this handler sees just the dialogs that
        // the hook left unanswered.
        g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    }
}

// ---- notifications ----

namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
    VT_ASSERT_MAIN();
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        return FALSE;  // the engine's default: denied
    }
    auto* app = static_cast<App*>(data);
    // The signal names the view but not the window, so the label is found by comparing views. If
    // no window matches, the label stays empty and the request is denied.
    std::string label;
    for (const auto& window : app->windows()) {
        if (native::web_view(window) == view) {
            label = window.label();
        }
    }
    const char* uri = webkit_web_view_get_uri(view);
    // The web notification API is held to the same grant as the plugin's notify command, checked
    // against the address the view shows now.
    if (!label.empty() &&
        app->grants().check("plugin:notification|notify", Caller{label, uri ? uri : ""})) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    const char* tag = webkit_notification_get_tag(notification);
    // The page's tag serves as the notification id. WebKit may return null for these texts, which
    // become empty strings.
    NotificationPlugin::notify(tag ? tag : "", title ? title : "", body ? body : "");
    // Tells the engine that the notification has been shown, so it does not show one of its own.
    return TRUE;
}

}  // namespace

void NotificationPlugin::window_created(App& app, const Window& window) {
    if (WebKitWebView* view = native::web_view(window)) {
        // The handler gets a bare pointer to app, so app has to outlive the view.
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &app);
        g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), nullptr);
    }
}

void NotificationPlugin::notify(const std::string& id, const std::string& title,
                                const std::string& body) {
    // The strings are captured by value because the task runs after notify has returned, whichever
    // thread called it.
    post_to_main([id, title, body] {
        GApplication* application = g_application_get_default();
        // Without a default application there is nothing to send through, and the notification is
        // dropped silently.
        if (!application) {
            return;
        }
        GNotification* notification = g_notification_new(title.c_str());
        g_notification_set_body(notification, body.c_str());
        // A second notification with the same id replaces the first. An empty id is passed as
        // null, so such notifications stand side by side.
        g_application_send_notification(application, id.empty() ? nullptr : id.c_str(),
                                        notification);
        g_object_unref(notification);
    });
}

}  // namespace vellumtrack::desktop

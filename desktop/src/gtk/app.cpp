/*
 * Runs the application from start-up to shutdown and routes launches, downloads and events to the
 * code that handles them. The constructor binds the main thread and makes the thread pools. run()
 * then enters the GTK loop, whose first command-line signal triggers start(): web context,
 * plugins, configured windows, then the setup hook. Work from other threads reaches the toolkit
 * through tasks posted to the main thread, while two mutexes guard the window and listener
 * registries. Code that walks a registry to call out first copies what it needs, so no lock is
 * held during the calls.
 */
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop/downloads.hpp"
#include "desktop/single_instance.hpp"
#include "gtk/app_impl.hpp"
#include "gtk/main_queue.hpp"
#include "gtk/webkit_compat.hpp"

namespace vellumtrack::desktop {
namespace {

using nlohmann::json;

std::filesystem::path user_dir(const char* base, const std::string& identifier) {
    return std::filesystem::path(base) / identifier;
}

// Decides whether the asset handler adds a charset to the Content-Type header: text/css is sent as
// "text/css; charset=utf-8", while image/png goes out unchanged.
bool is_text_type(std::string_view mime) {
    return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml" ||
           mime == "application/xml";
}

// An icon that cannot be read leaves the windows with the system's; the program still works.
void set_default_window_icon(const std::string& png) {
    VT_ASSERT_MAIN();
    if (png.empty()) {
        return;
    }
    GError* error = nullptr;
    auto loader = gtk::GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    // Closing the loader is what completes the decoding, so both calls must succeed before the
    // image is asked for. A failed write skips the close, leaving the first error as the one that
    // is printed.
    const bool read =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                png.size(), &error) &&
        gdk_pixbuf_loader_close(loader.get(), &error);
    // The pixbuf belongs to the loader and is only borrowed here. GTK takes its own reference when
    // the icon is set, so the loader may go at the end of this function.
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon == nullptr) {
        std::fprintf(stderr, "[desktop] the window icon cannot be read: %s\n",
                     error != nullptr ? error->message : "no image");
        if (error != nullptr) {
            g_error_free(error);
        }
        return;
    }
    gtk_window_set_default_icon(icon);
}

// Answers one request for the asset scheme. A URL that gives no path and an asset that cannot be
// read both end as a plain-text 404, so the request is finished on either path.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    VT_ASSERT_MAIN();
    auto* app = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = asset_path_from_url(uri ? uri : "");
    // The body lives on the heap because WebKit may read the stream after this function has
    // returned. The GBytes made below wraps these bytes without copying and deletes the string
    // when its last reference goes.
    auto* body = new std::string();
    std::string mime = "text/plain";
    guint status = 200;
    const char* reason = "OK";
    if (auto bytes = path ? app->options.assets.read(*path) : err(Error{"bad path"}); bytes) {
        *body = std::move(bytes).value();
        mime = std::string(mime_type_for(*path));
    } else {
        status = 404;
        reason = "Not Found";
        *body = "Not Found";
        // Only an asset that is in the table but failed to read is logged. An unknown path is an
        // ordinary 404 and stays quiet.
        if (path && app->options.assets.find(*path)) {
            // A damaged asset is a build fault; say so where the developer looks.
            std::fprintf(stderr, "[desktop] %s\n", bytes.error().message.c_str());
        }
    }
    const auto size = static_cast<gssize>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = is_text_type(mime) ? mime + "; charset=utf-8" : mime;
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    if (!app->options.config.csp.empty()) {
        soup_message_headers_replace(headers, "Content-Security-Policy",
                                     app->options.config.csp.c_str());
    }
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

constexpr const char* kPathKey = "vellumtrack-download-path";
constexpr const char* kNameKey = "vellumtrack-download-name";
constexpr const char* kFailedKey = "vellumtrack-download-failed";

// Picks the file a download is written to and reserves it. The chosen path and name are attached
// to the download itself, which frees them with g_free, so the later signals can find them without
// a table of their own.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    VT_ASSERT_MAIN();
    auto* app = static_cast<App::Impl*>(data);
    std::filesystem::path dir = downloads_dir();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // A candidate counts as taken if a running download reserved it, if anything exists under that
    // name, or if its partial file does. For report.pdf that means report.pdf.wkdownload is looked
    // for too. symlink_status does not follow links, so a dangling link also blocks the name.
    auto taken = [app](const std::filesystem::path& candidate) {
        std::error_code ec;
        auto partial = candidate;
        partial += ".wkdownload";
        return app->reserved_downloads.contains(candidate.string()) ||
               std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) ||
               std::filesystem::exists(partial, ec);
    };
    const std::string name = sanitize_download_name(suggested ? suggested : "");
    auto path = free_download_path(dir, name, taken);
    // The file may not exist on disk for a while, so this entry is what keeps a second download
    // from choosing the same path. The failed and finished handlers erase it.
    app->reserved_downloads.insert(path.string());
    g_object_set_data_full(G_OBJECT(download), kPathKey, g_strdup(path.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(download), kNameKey, g_strdup(name.c_str()), g_free);
    // Never overwrite: should the name be taken after all, the download fails instead.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, gtk::download_destination(path).c_str());
    return TRUE;
}

constexpr const char* kOwnerKey = "vellumtrack-download-owner";

// Who hears of a download: the window whose view started it or, where that has no download hook
// (a pop-up), the window that opened that view, and so on up.
struct DownloadOwner {
    std::weak_ptr<detail::WindowRecord> record;
    std::string label;
    std::function<void(Window, const DownloadEvent&)> hook;
};

// Climbs from the view's window through its openers to the first one with a download hook. It
// returns null if the download has no registered view, or if the chain ends or an opener is gone
// before a hook is found. The hook is copied, so it can still be called after the window's record
// has died.
std::unique_ptr<DownloadOwner> find_download_owner(App::Impl* app, WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto record = view ? app->record_for_view(view) : nullptr;
    while (record && !record->options.on_download) {
        record = record->opener.lock();
    }
    if (!record) {
        return nullptr;
    }
    return std::make_unique<DownloadOwner>(
        DownloadOwner{record, record->label, record->options.on_download});
}

void report_download(App::Impl* app, WebKitDownload* download, DownloadEvent event) {
    // Taken when the download started, so that a pop-up closed meanwhile still counts.
    auto* owner = static_cast<DownloadOwner*>(g_object_get_data(G_OBJECT(download), kOwnerKey));
    // With no owner stored at the start, the search is made once more and its result lives only
    // for this call. If that finds nobody either, the event is dropped.
    std::unique_ptr<DownloadOwner> found;
    if (owner == nullptr) {
        found = find_download_owner(app, download);
        owner = found.get();
    }
    if (owner != nullptr) {
        owner->hook(Window(owner->record, owner->label), event);
    }
}

std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
    VT_ASSERT_MAIN();
    auto* app = static_cast<App::Impl*>(data);
    // WebKit emits "finished" after "failed" as well. This mark makes on_download_finished return
    // early, so a failed download is reported once and never as a success.
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kPathKey));
    // The path is missing when the download failed before a destination was decided. There is then
    // no reservation to give back, and the event carries an empty path.
    if (path) {
        app->reserved_downloads.erase(path);
    }
    report_download(
        app, download,
        DownloadEvent{DownloadEvent::Kind::Failed, download_url(download), path ? path : "",
                      error ? error->message : "ダウンロードに失敗しました"});
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    VT_ASSERT_MAIN();
    auto* app = static_cast<App::Impl*>(data);
    if (g_object_get_data(G_OBJECT(download), kFailedKey)) {
        return;
    }
    std::filesystem::path path = gtk::download_path(webkit_download_get_destination(download));
    if (const char* reserved =
            static_cast<const char*>(g_object_get_data(G_OBJECT(download), kPathKey))) {
        // Erases by the string stored at reservation time, not by the destination WebKit reports,
        // because the set entry goes only on an exact match.
        app->reserved_downloads.erase(reserved);
    }
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kNameKey));
    report_download(app, download,
                    DownloadEvent{DownloadEvent::Kind::Finished, download_url(download),
                                  path.string(), "", name ? name : ""});
}

void on_download_started_signal(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    static_cast<App::Impl*>(data)->on_download_started(download);
}

// The value returned here becomes the exit status of the process that made the launch. It is 0
// unless an exit has been requested.
gint on_command_line_signal(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    app->handle_command_line(command_line);
    return app->exit_requested ? app->exit_code : 0;
}

}  // namespace

// Wires one download to the handlers above. They receive this object as a raw pointer, so it must
// outlive the download's signals.
void App::Impl::on_download_started(WebKitDownload* download) {
    VT_ASSERT_MAIN();
    if (auto hears = find_download_owner(this, download)) {
        g_object_set_data_full(G_OBJECT(download), kOwnerKey, hears.release(),
                               [](gpointer data) { delete static_cast<DownloadOwner*>(data); });
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), this);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), this);
}

void App::Impl::setup_web_context() {
    VT_ASSERT_MAIN();
    // The configured identifier names the directories, and the application id steps in when it is
    // empty.
    const std::string& id =
        options.config.identifier.empty() ? application_id : options.config.identifier;
    auto data = user_dir(g_get_user_data_dir(), id) / "webview";
    auto cache = user_dir(g_get_user_cache_dir(), id) / "webview";
    std::error_code ignored;
    std::filesystem::create_directories(data, ignored);
    std::filesystem::create_directories(cache, ignored);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context = gtk::GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), (data / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The context and its cookie manager are set up by now and the context keeps its own reference
    // to the data manager, so the local one can go.
    g_object_unref(manager);

    const std::string scheme(kAssetScheme);
    // The scheme has to be registered before a view of this context loads an asset URL, which is
    // why start() calls this function ahead of the plugins and windows.
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), on_asset_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    g_signal_connect(web_context.get(), "download-started", G_CALLBACK(on_download_started_signal),
                     this);
}

// Stops at the first failure and returns it, leaving whatever was already started in place. The
// caller turns the error into an exit.
Status App::Impl::start() {
    VT_ASSERT_MAIN();
    set_default_window_icon(options.default_icon_png);
    setup_web_context();
    // All init scripts are gathered before any plugin starts, so a window that a plugin opens from
    // its start() already finds the complete list.
    for (auto& plugin : plugins) {
        for (auto& script : plugin->init_scripts()) {
            plugin_scripts.push_back(std::move(script));
        }
    }
    for (auto& plugin : plugins) {
        if (auto status = plugin->start(*owner); !status) {
            return err(Error{"plugin " + plugin->name() + ": " + status.error().message});
        }
    }
    for (const auto& window : options.config.windows) {
        if (auto created = owner->create_configured_window(window.label); !created) {
            return err(created.error());
        }
    }
    // The setup hook comes last and can therefore look up the configured windows and rely on
    // started plugins.
    if (options.setup) {
        if (auto status = options.setup(*owner); !status) {
            return status;
        }
    }
    return {};
}

void App::Impl::handle_command_line(GApplicationCommandLine* command_line) {
    VT_ASSERT_MAIN();
    // The first launch of this process goes to start-up. A launch forwarded from another process,
    // or a further one once started is set, falls through to the plugins as a second instance.
    if (!g_application_command_line_get_is_remote(command_line) && !started) {
        started = true;
        // Keep the application alive through start-up even before its first window exists.
        g_application_hold(G_APPLICATION(application.get()));
        Status status;
        try {
            status = start();
        } catch (const std::exception& e) {
            status = err(Error{e.what()});
        }
        g_application_release(G_APPLICATION(application.get()));
        if (!status) {
            std::fprintf(stderr, "[desktop] start-up failed: %s\n", status.error().message.c_str());
            // The code is set here as well as by exit(), so the signal handler that called this
            // function returns 1 without depending on the posted task.
            exit_code = 1;
            exit_requested = true;
            owner->exit(1);
        }
        return;
    }
    CommandLine launch;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (gint i = 0; i < argc; ++i) {
        launch.args.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) {
        launch.cwd = cwd;
    }
    // Every plugin sees the launch before the single-instance callback (deep links first).
    std::vector<Plugin*> last;
    // Works in two passes: the single-instance plugin is set aside during the first and called in
    // the second, so its position in the plugin list does not matter.
    for (auto& plugin : plugins) {
        if (dynamic_cast<SingleInstancePlugin*>(plugin.get())) {
            last.push_back(plugin.get());
            continue;
        }
        plugin->second_instance(*owner, launch);
    }
    for (auto* plugin : last) {
        plugin->second_instance(*owner, launch);
    }
}

// Hands out a shared pointer, so the record stays alive for the caller after the lock is released,
// even if the window leaves the registry meanwhile.
std::shared_ptr<detail::WindowRecord> App::Impl::find_record(const std::string& label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<detail::WindowRecord> App::Impl::record_for_view(WebKitWebView* view) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, record] : windows) {
        if (record->view.get() == view) {
            return record;
        }
    }
    return nullptr;
}

// Works on a copy of the registry because destroying a window runs signal handlers. The mutex is
// not recursive, so a handler that looked up a window while it was held would deadlock.
void App::Impl::destroy_all_windows() {
    VT_ASSERT_MAIN();
    std::vector<std::shared_ptr<detail::WindowRecord>> records;
    {
        std::lock_guard lock(windows_mutex);
        for (auto& [label, record] : windows) {
            records.push_back(record);
        }
    }
    for (auto& record : records) {
        // Checked at each turn, since destroying one window may already have taken a later one in
        // the copy with it.
        if (!record->destroyed && record->window) {
            gtk_widget_destroy(GTK_WIDGET(record->window.get()));
        }
    }
}

// Sends an event to the pages first and to the native listeners after. Without a target every
// window is addressed; with target "main" only the window of that label is. A page that has not
// registered for the name is skipped by send_event_to_page.
void App::Impl::deliver_event(const Event& event) {
    VT_ASSERT_MAIN();
    std::vector<std::shared_ptr<detail::WindowRecord>> targets;
    {
        std::lock_guard lock(windows_mutex);
        for (const auto& [label, record] : windows) {
            if (!event.target || *event.target == label) {
                targets.push_back(record);
            }
        }
    }
    for (auto& record : targets) {
        gtk::send_event_to_page(*record, event);
    }
    run_native_listeners(event);
}

// Needs an event with a target, as emit_to_when_listening makes it. If the page does not listen
// yet, the event waits in the record until its "listen" command arrives. Without a live window of
// that label the page's copy is dropped. Native listeners are called at once in each case.
void App::Impl::hold_or_deliver_event(const Event& event) {
    VT_ASSERT_MAIN();
    if (auto record = find_record(*event.target); record && !record->destroyed) {
        if (record->page_listeners.contains(event.name)) {
            gtk::send_event_to_page(*record, event);
        } else {
            record->held_events.push_back(event);
        }
    }
    run_native_listeners(event);
}

// Calls the handlers in order of registration, since ids only grow and the map is sorted by them.
// The copies let a handler call listen() or unlisten() without deadlock. A handler removed by an
// earlier one during this run is still called this time.
void App::Impl::run_native_listeners(const Event& event) {
    VT_ASSERT_MAIN();
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(listeners_mutex);
        for (const auto& [id, entry] : listeners) {
            if (entry.first == event.name) {
                handlers.push_back(entry.second);
            }
        }
    }
    for (auto& handler : handlers) {
        // One listener's exception is logged and must not keep the remaining ones from hearing the
        // event.
        try {
            handler(event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[desktop] a listener of %s failed: %s\n", event.name.c_str(),
                         e.what());
        }
    }
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
    // Makes the constructing thread the main thread for each later VT_ASSERT_MAIN, so App has to
    // be built on the thread that will call run().
    bind_main_thread();
    impl_->owner = this;
    impl_->options = std::move(options);
    impl_->application_id = impl_->options.application_id.empty() ? impl_->options.config.identifier
                                                                  : impl_->options.application_id;
    // hardware_concurrency() may return 0 when the count is unknown. The lower bound turns 0 or 1
    // into 2, while 8 stays 8.
    const auto cores = std::max(2u, std::thread::hardware_concurrency());
    impl_->async_pool = std::make_unique<ThreadPool>("async", cores, cores);
    impl_->blocking_pool = std::make_unique<ThreadPool>("blocking", 0, 64);
}

// Covers an App whose run() was never called or returned early. The queue closes before the pools
// shut down, so a worker waiting on the main thread is released and does not block the shutdown.
App::~App() {
    gtk::close_main_queue();
    impl_->async_pool->shutdown();
    impl_->blocking_pool->shutdown();
}

void App::add_plugin(std::unique_ptr<Plugin> plugin) {
    VT_ASSERT_MAIN();
    impl_->plugins.push_back(std::move(plugin));
}

int App::run(int argc, char** argv) {
    VT_ASSERT_MAIN();
    for (int i = 0; i < argc; ++i) {
        impl_->launch_args.emplace_back(argv[i]);
    }
    if (!g_application_id_is_valid(impl_->application_id.c_str())) {
        std::fprintf(stderr, "[desktop] invalid application id \"%s\"\n",
                     impl_->application_id.c_str());
        return 1;
    }
    // Uniqueness follows from the plugin's presence, so it must be added before run(). Without it
    // each launch becomes its own process, and no launch is forwarded to a running one.
    bool unique = plugin<SingleInstancePlugin>() != nullptr;
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    impl_->application = gtk::GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(impl_->application_id.c_str(), flags));
    g_signal_connect(impl_->application.get(), "command-line", G_CALLBACK(on_command_line_signal),
                     impl_.get());
    int status = g_application_run(G_APPLICATION(impl_->application.get()), argc, argv);

    // The loop has ended: windows go first (their hooks may still post), then the queue closes
    // and workers waiting on the main thread are released with an error.
    impl_->destroy_all_windows();
    // Runs what the window hooks have just posted; once the queue is closed those tasks would be
    // lost.
    gtk::run_pending_main_tasks();
    gtk::close_main_queue();
    impl_->async_pool->shutdown();
    impl_->blocking_pool->shutdown();
    // A code given to exit() takes precedence over the status of the main loop.
    return impl_->exit_requested ? impl_->exit_code : status;
}

void App::exit(int code) {
    post_to_main([impl = impl_.get(), code] {
        impl->exit_code = code;
        impl->exit_requested = true;
        impl->destroy_all_windows();
        if (impl->application) {
            g_application_quit(G_APPLICATION(impl->application.get()));
        }
    });
}

// Keeps the application running without windows. Each hold needs one matching release(), because
// GApplication counts them.
void App::hold() {
    post_to_main([impl = impl_.get()] {
        if (impl->application) {
            g_application_hold(G_APPLICATION(impl->application.get()));
        }
    });
}

void App::release() {
    post_to_main([impl = impl_.get()] {
        if (impl->application) {
            g_application_release(G_APPLICATION(impl->application.get()));
        }
    });
}

const AppConfig& App::config() const {
    return impl_->options.config;
}
const GrantTable& App::grants() const {
    return impl_->options.grants;
}
const AssetTable& App::assets() const {
    return impl_->options.assets;
}
const std::string& App::application_id() const {
    return impl_->application_id;
}
const std::vector<std::string>& App::launch_args() const {
    return impl_->launch_args;
}
const std::vector<std::unique_ptr<Plugin>>& App::plugins() const {
    return impl_->plugins;
}

// Only computes the path; the directory is not created here.
std::filesystem::path App::data_dir() const {
    return user_dir(g_get_user_data_dir(), impl_->options.config.identifier);
}

std::filesystem::path App::config_dir() const {
    return user_dir(g_get_user_config_dir(), impl_->options.config.identifier);
}

std::optional<Window> App::window(const std::string& label) const {
    auto record = impl_->find_record(label);
    if (!record) {
        return std::nullopt;
    }
    return Window(record, label);
}

std::vector<Window> App::windows() const {
    std::vector<Window> out;
    std::lock_guard lock(impl_->windows_mutex);
    for (const auto& [label, record] : impl_->windows) {
        out.emplace_back(record, label);
    }
    return out;
}

// May be called from any thread, and the result comes back from the main thread. The null argument
// means that no existing view is related to the new window.
Result<Window> App::create_window(WindowOptions options) {
    return call_on_main([this, options = std::move(options)]() mutable {
        return impl_->create_window_on_main(std::move(options), nullptr);
    });
}

Result<Window> App::create_configured_window(const std::string& label) {
    const auto& windows = impl_->options.config.windows;
    auto it = std::find_if(windows.begin(), windows.end(),
                           [&](const WindowConfig& w) { return w.label == label; });
    if (it == windows.end()) {
        return err(Error{"設定にウィンドウ \"" + label + "\" がありません"});
    }
    WindowOptions options;
    options.label = it->label;
    options.url = it->url;
    options.title = it->title;
    options.width = it->width;
    options.height = it->height;
    options.resizable = it->resizable;
    options.visible = it->visible;
    options.focus = it->focus;
    options.skip_taskbar = it->skip_taskbar;
    // A position is set only if both coordinates are configured; with x alone, it stays unset.
    if (it->x && it->y) {
        options.position = Position{*it->x, *it->y};
    }
    return create_window(std::move(options));
}

Result<std::vector<Monitor>> App::monitors() const {
    return call_on_main([]() -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return err(Error{"ディスプレイがありません"});
        }
        std::vector<Monitor> out;
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            const char* model = gdk_monitor_get_model(monitor);
            // GDK measures in logical units, so position and size are multiplied by the scale: a
            // monitor of 1280 by 720 at scale 2 is listed as 2560 by 1440.
            out.push_back(Monitor{
                model ? model : "",
                Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                scale});
        }
        return out;
    });
}

// Name and payload are copied into the posted event, so the caller's references need not outlive
// this call.
void App::emit(const std::string& event, const nlohmann::json& payload) {
    post_to_main(
        [impl = impl_.get(), e = Event{event, payload, std::nullopt}] { impl->deliver_event(e); });
}

void App::emit_to(const std::string& label, const std::string& event,
                  const nlohmann::json& payload) {
    post_to_main(
        [impl = impl_.get(), e = Event{event, payload, label}] { impl->deliver_event(e); });
}

void App::emit_to_when_listening(const std::string& label, const std::string& event,
                                 const nlohmann::json& payload) {
    post_to_main(
        [impl = impl_.get(), e = Event{event, payload, label}] { impl->hold_or_deliver_event(e); });
}

// The returned id is the only handle for unlisten(). The counter is atomic and starts at 1, so ids
// are drawn outside the lock without repeating, and 0 is not the first one given.
ListenerId App::listen(const std::string& event, EventHandler handler) {
    ListenerId id = impl_->next_listener++;
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners[id] = {event, std::move(handler)};
    return id;
}

// An unknown or already removed id is ignored. A run of handlers that has already been copied may
// still call the removed one.
void App::unlisten(ListenerId id) {
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.erase(id);
}

// Runs the task on a pool thread, so it must reach GTK or WebKit through the main queue. False
// means that the pool did not take the task.
bool App::spawn(std::function<void()> task) {
    return impl_->async_pool->submit(std::move(task));
}

bool App::spawn_blocking(std::function<void()> task) {
    return impl_->blocking_pool->submit(std::move(task));
}

}  // namespace vellumtrack::desktop

// A bare WebKitGTK window: one web view, WebKit's own script-message handler with reply, and
// nothing of ours. It gives the floors of the command channel and of start-up.
//
//   bare_webkit_bench roundtrip <calls>   prints "bare_roundtrip_ms <mean of one call>" and ends
//   bare_webkit_bench isolated <calls>    the same, the handler living in an isolated script
//                                         world that the page reaches through DOM events, as
//                                         the program's command channel does; prints
//                                         "isolated_roundtrip_ms <mean of one call>"
//   bare_webkit_bench start <page> <folder>
//                                         shows the HTML file <page>, served through a URI scheme
//                                         of its own as the program serves its page, its relative
//                                         addresses read from <folder>; prints "answered" once the
//                                         page has been parsed and had its first message answered,
//                                         then shows the page's template "first-screen" in place
//                                         of its body and stays until killed
//
// The page sends the same message a page of the program sends for a command without arguments,
// and reads the answer the way that page does. At start it is added to the shown page at the end
// of its parsing and waits for its style sheets, as the main window's module does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kScript = R"(
const isolated = new URLSearchParams(location.search).has('isolated');
const calls = Number(new URLSearchParams(location.search).get('calls') || '0');
let call;
let report;
if (isolated) {
  let nextId = 1;
  const pending = new Map();
  document.addEventListener('bench:reply', (event) => {
    const detail = event.detail;
    const space = detail.indexOf(' ');
    const id = Number(detail.slice(0, space));
    const resolve = pending.get(id);
    pending.delete(id);
    resolve(JSON.parse(detail.slice(space + 2)));
  });
  call = () => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    document.dispatchEvent(new CustomEvent('bench:request', {
      detail: JSON.stringify({ id, cmd: 'stop_current_run', args: {} }) }));
  });
  report = (text) => document.dispatchEvent(new CustomEvent('bench:report', { detail: text }));
} else {
  const handler = window.webkit.messageHandlers.bench;
  call = async () => {
    const reply = await handler.postMessage(
      JSON.stringify({ cmd: 'stop_current_run', args: {}, href: location.href }));
    return JSON.parse(reply.slice(1));
  };
  report = (text) => handler.postMessage(text);
}
// Waits for the style sheets, as the main window's module does before it runs.
const styleSheetsLoaded = () => Promise.all(Array.from(
  document.querySelectorAll('link[rel="stylesheet"]'),
  (link) => link.sheet || new Promise((resolve) => {
    link.addEventListener('load', resolve);
    link.addEventListener('error', resolve);
  })));
(async () => {
  await styleSheetsLoaded();
  await call();
  if (calls === 0) {
    report('answered');
    // The first screen comes once the first answer is in, as the main window's page draws it.
    const screen = document.getElementById('first-screen');
    if (screen) document.body.replaceChildren(screen.content.cloneNode(true));
    return;
  }
  for (let i = 0; i < 200; i += 1) await call();
  const start = performance.now();
  for (let i = 0; i < calls; i += 1) await call();
  report('roundtrip ' + ((performance.now() - start) / calls));
})();
)";

// The isolated world's half of the channel: requests come in as DOM events, go on with the
// page's address, and the answers go back as DOM events.
constexpr const char* kIsolatedBridge = R"((() => {
  const handler = window.webkit.messageHandlers.bench;
  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  document.addEventListener('bench:request', (event) => {
    const request = JSON.parse(event.detail);
    const id = request.id;
    const message = JSON.stringify({ cmd: request.cmd, args: request.args, href: location.href });
    handler.postMessage(message).then((reply) => send('bench:reply', id + ' ' + reply));
  });
  document.addEventListener('bench:report', (event) => handler.postMessage(event.detail));
})();)";

const char* g_figure = "bare_roundtrip_ms";

// The start page's files: "index.html" is the page, any other path a file of the folder.
struct StartFiles {
    std::string page;
    std::string folder;
};

void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* files = static_cast<const StartFiles*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const std::string file =
        path == "/index.html" ? files->page : files->folder + (path.empty() ? "/" : path);
    gchar* content = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &content, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const bool css = path.size() > 4 && path.compare(path.size() - 4, 4, ".css") == 0;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(content, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     css ? "text/css" : "text/html");
    g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    char* text = jsc_value_to_string(message);
    const std::string received = text ? text : "";
    g_free(text);
    if (received == "answered") {
        std::printf("answered\n");
        std::fflush(stdout);
    } else if (received.rfind("roundtrip ", 0) == 0) {
        std::printf("%s %s\n", g_figure, received.substr(10).c_str());
        std::fflush(stdout);
        gtk_main_quit();
    }
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "1null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool isolated = mode == "isolated";
    const bool start = mode == "start";
    if (!((start && argc == 4) || ((mode == "roundtrip" || isolated) && argc == 3))) {
        std::fprintf(
            stderr,
            "usage: bare_webkit_bench roundtrip|isolated <calls> | start <page> <folder>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                     nullptr);
    const char* world = isolated ? "bench-isolated" : nullptr;
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", world);
    if (isolated) {
        g_figure = "isolated_roundtrip_ms";
        WebKitUserScript* bridge = webkit_user_script_new_for_world(
            kIsolatedBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
    }
    if (start) {
        WebKitUserScript* script =
            webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 820);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    static StartFiles files;
    if (start) {
        files = {argv[2], argv[3]};
        WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
        webkit_web_context_register_uri_scheme(context, "bench", on_file_request, &files, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), "bench");
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    } else {
        const std::string page =
            std::string("<!doctype html><html><head><meta charset=\"utf-8\">") +
            "</head><body><script>" + kScript + "</script></body></html>";
        const std::string base =
            "http://localhost/?calls=" + std::string(argv[2]) + (isolated ? "&isolated" : "");
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), base.c_str());
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

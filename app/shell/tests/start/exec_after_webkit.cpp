// The first program of a process that then executes another in its place, as an update's restart
// does: once its web view has loaded a page, WebKit's helper processes run; their ids go to
// standard output ("helper <pid>", a line each) and the program named by the arguments replaces
// this one, arguments and all.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "inherited_children.hpp"

namespace {

char** replacement = nullptr;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    for (const pid_t helper : vellumtrack::platform::child_processes()) {
        std::printf("helper %d\n", static_cast<int>(helper));
    }
    std::fflush(stdout);
    ::execv(replacement[0], replacement);
    std::perror("execv");
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: exec_after_webkit PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    replacement = argv + 1;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>first program</p>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

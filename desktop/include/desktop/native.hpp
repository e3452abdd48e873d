// Opt-in access to the GTK and WebKit objects behind a Window, for the rare need the layer does
// not cover. Including this header brings in GTK and WebKitGTK.
//
// Thread affinity: main thread only; the pointers are borrowed and valid while the window lives.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/window.hpp"

namespace vellumtrack::desktop::native {

GtkWindow* gtk_window(const Window& window);
WebKitWebView* web_view(const Window& window);

}  // namespace vellumtrack::desktop::native

// The default window icon as the window manager reads it from each window.
#include <map>
#include <vector>

#include "harness.hpp"

namespace vellumtrack::desktop::testing {
namespace {

// A 32 by 32 PNG whose pixels tell their place: red grows to the right, green downwards.
std::string pattern_png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Rows are found by stride because GdkPixbuf may pad a row beyond its 32 * 4 = 128
            // pixel bytes.
            guchar* pixel = pixels + y * stride + x * 4;
            // The largest value is 31 * 8 = 248, which still fits a guchar, so no two columns
            // share a red value and a shifted or mirrored icon shows up as a wrong number.
            pixel[0] = static_cast<guchar>(x * 8);
            pixel[1] = static_cast<guchar>(y * 8);
            pixel[2] = 0x40;
            pixel[3] = 0xff;
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    // PNG data holds zero bytes, so the string is built from the reported size and not as a C
    // string.
    std::string png(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

// _NET_WM_ICON on the X display: width, height, then one ARGB value per pixel, each in a C long.
std::vector<unsigned long> wm_icon(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A GTK widget has no GdkWindow until it is realized. The empty result then fails the caller's
    // size check.
    if (surface == nullptr) {
        return {};
    }
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    std::vector<unsigned long> values;
    // The property is read without being deleted, and a type other than CARDINAL or a width other
    // than 32 leaves the result empty.
    if (gdk_property_get(surface, gdk_atom_intern_static_string("_NET_WM_ICON"),
                         gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type,
                         &format, &length, &data) &&
        format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        // GDK gives the length in bytes, and 32-bit items arrive as C longs. Where a long has 8
        // bytes, a full icon is 8208 bytes, which makes 1026 values.
        values.assign(longs, longs + static_cast<std::size_t>(length) / sizeof(unsigned long));
    }
    g_free(data);
    return values;
}

TEST(WindowIcon, EveryWindowCarriesTheDefaultIcon) {
    Harness h;
    h.options().default_icon_png = pattern_png();
    std::map<std::string, std::vector<unsigned long>> icons;
    h.setup = [&](App& app) -> Status {
        for (const char* label : {"main", "w1"}) {
            auto options = page(label, "blank.html");
            // The label is captured by value since the loop variable is gone by the time a page
            // has loaded; the harness and the map live until the run is over.
            options.on_page_load = [&, label](Window window, const PageLoadEvent& event) {
                // Only the first finished load of each window counts, so a repeated event neither
                // overwrites an icon nor ends the run again.
                if (event.kind != PageLoad::Finished || icons.contains(label)) {
                    return;
                }
                icons[label] = wm_icon(native::gtk_window(window));
                if (icons.size() == 2) {
                    h.finish();
                }
            };
            if (!app.create_window(std::move(options))) {
                return err(Error{"no window"});
            }
        }
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(icons.size(), 2u);
    for (const auto& [label, icon] : icons) {
        SCOPED_TRACE(label);
        // Two size values and 1024 pixels make 1026. This has to hold before the pixel at index 2
        // + 96 + 5 = 103 is read, which is masked to 32 bits because a long can be wider.
        ASSERT_EQ(icon.size(), 2u + 32 * 32);
        EXPECT_EQ(icon[0], 32u);
        EXPECT_EQ(icon[1], 32u);
        // Row 3, column 5: red 40, green 24, blue 0x40, opaque.
        EXPECT_EQ(icon[2 + 3 * 32 + 5] & 0xffffffffUL, 0xff281840UL);
    }
}

}  // namespace
}  // namespace vellumtrack::desktop::testing

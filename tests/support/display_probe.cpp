/*
 * Asks the display server which top-level windows a process has on screen, and can ask one of them
 * to close. On X11 it walks the window tree over a fresh connection and keeps the viewable windows
 * whose _NET_WM_PID matches. On Wayland it runs weston-debug and picks the titles out of its text.
 * The public functions choose between the two, sort the titles and, if wanted, poll until a
 * condition holds. Failures to reach the server travel back as error texts.
 */
#include "display_probe.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "patience.hpp"

namespace vellumtrack::testing {
namespace {

using Titles = core::Result<std::vector<std::string>, std::string>;

// xcb allocates replies with malloc and leaves them to the caller, hence std::free as the deleter.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom if it does not exist yet. The length is passed along,
// so `name` needs no terminating null.
xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Borrows the connection, which must outlive it. The atoms are looked up once per search, not once
// per window.
struct X11Probe {
    xcb_connection_t* connection;
    xcb_atom_t pid;
    xcb_atom_t name;
    xcb_atom_t utf8;
    pid_t owner = ::getpid();

    // A window that has gone since the tree was read answers no reply and is skipped.
    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t atom,
                                             xcb_atom_t type) const {
        // The length is counted in 32-bit units, so at most 4096 bytes come back and a longer
        // title is cut there.
        return {
            xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, atom, type, 0, 1024), nullptr),
            &std::free};
    }

    bool ours(xcb_window_t window) const {
        auto reply = property(window, pid, XCB_ATOM_CARDINAL);
        // A missing property, or one of another type, still gives a reply, but with an empty
        // value. The length check therefore has to come before the value is read.
        return reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
               *static_cast<const uint32_t*>(xcb_get_property_value(reply.get())) ==
                   static_cast<uint32_t>(owner);
    }

    bool viewable(xcb_window_t window) const {
        Reply<xcb_get_window_attributes_reply_t> reply(
            xcb_get_window_attributes_reply(connection,
                                            xcb_get_window_attributes(connection, window), nullptr),
            &std::free);
        // "Viewable" means that the window and all its ancestors are mapped, so a mapped client
        // window inside a hidden frame does not count.
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::string title(xcb_window_t window) const {
        auto reply = property(window, name, utf8);
        if (!reply) {
            return {};
        }
        // The value is not null-terminated, so the string is built from its length. A window
        // without this property gets an empty title.
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    // Client windows sit inside the window manager's frames, so the whole tree is searched.
    void collect(xcb_window_t parent,
                 std::vector<std::pair<xcb_window_t, std::string>>& found) const {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr),
            &std::free);
        if (!tree) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) {
            if (ours(children[i]) && viewable(children[i])) {
                found.emplace_back(children[i], title(children[i]));
            }
            // Descends whether or not the child matched, because a frame that belongs to the
            // window manager can hold one of our windows.
            collect(children[i], found);
        }
    }
};

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// The viewable top-level windows of process `owner` with their titles.
core::Result<std::vector<std::pair<xcb_window_t, std::string>>, std::string> x11_windows(
    const Connection& connection, pid_t owner) {
    // xcb_connect returns a connection object even when it fails, so the error state is tested
    // here instead of a null pointer.
    if (xcb_connection_has_error(connection.get())) {
        return core::err(std::string("no X display"));
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    const X11Probe probe{connection.get(), intern(connection.get(), "_NET_WM_PID"),
                         intern(connection.get(), "_NET_WM_NAME"),
                         intern(connection.get(), "UTF8_STRING"), owner};
    std::vector<std::pair<xcb_window_t, std::string>> found;
    probe.collect(screen->root, found);
    return found;
}

Titles x11_toplevels(pid_t owner) {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number), &xcb_disconnect);
    auto windows = x11_windows(connection, owner);
    if (!windows) {
        return core::err(std::move(windows).error());
    }
    std::vector<std::string> titles;
    for (auto& [window, title] : *windows) {
        titles.push_back(std::move(title));
    }
    return titles;
}

// A scene-graph line of weston 10:
// "View 0 (role xdg_toplevel, PID 123, surface ID 17, top-level window 'title' of app-id, 0x…):"
Titles wayland_toplevels() {
    // The error output is merged in, so that a refusal by weston-debug ends up in the error text
    // below.
    std::unique_ptr<FILE, decltype(&pclose)> dump(popen("weston-debug scene-graph 2>&1", "r"),
                                                  &pclose);
    if (!dump) {
        return core::err(std::string("weston-debug did not start"));
    }
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, dump.get())) {
        text.append(buffer, got);
    }
    // popen succeeds as soon as the shell starts, so only this heading shows that a scene graph
    // really came back.
    if (text.find("Weston scene graph") == std::string::npos) {
        return core::err("weston-debug said: " + text);
    }
    // The trailing comma ends the number: without it, process 12 would also match "PID 123".
    const std::string ours = "role xdg_toplevel, PID " + std::to_string(::getpid()) + ",";
    const std::string_view opening = "top-level window '";
    std::vector<std::string> titles;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; `rest` then becomes empty and the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find(ours) == std::string_view::npos) {
            continue;
        }
        const std::size_t start = line.find(opening);
        // Searched from the end, so a title that itself contains "' of " is kept whole.
        const std::size_t close = line.rfind("' of ");
        // For "top-level window 'Map' of" at 0, the opening is 18 long and `close` is 21, which
        // leaves 3 characters: "Map". A line without a readable title still adds an empty one, so
        // the number of windows stays right.
        titles.push_back(
            start == std::string_view::npos || close == std::string_view::npos ||
                    close < start + opening.size()
                ? std::string()
                : std::string(line.substr(start + opening.size(), close - start - opening.size())));
    }
    return titles;
}

}  // namespace

core::Status<std::string> close_toplevel(pid_t pid, const std::string& title) {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number), &xcb_disconnect);
    auto windows = x11_windows(connection, pid);
    if (!windows) {
        return core::err(std::move(windows).error());
    }
    // Titles are compared exactly, and if several windows share one, the first in tree order is
    // taken.
    const auto window = std::find_if(windows->begin(), windows->end(),
                                     [&](const auto& entry) { return entry.second == title; });
    if (window == windows->end()) {
        return core::err("no window \"" + title + "\" of process " + std::to_string(pid));
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window->first;
    message.type = intern(connection.get(), "WM_PROTOCOLS");
    message.data.data32[0] = intern(connection.get(), "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, whatever events that client has selected.
    xcb_send_event(connection.get(), 0, window->first, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // xcb buffers requests, so the message has to be pushed out before the connection closes on
    // return. Success means that it was sent, not that the window has closed.
    if (xcb_flush(connection.get()) <= 0) {
        return core::err(std::string("the X display went away"));
    }
    return {};
}

bool on_wayland() {
    const char* backend = std::getenv("GDK_BACKEND");
    // Only the first entry of a list counts: "wayland,x11" is Wayland, "x11,wayland" is not.
    return backend && std::string_view(backend).starts_with("wayland");
}

core::Result<std::vector<std::string>, std::string> mapped_toplevels() {
    auto titles = on_wayland() ? wayland_toplevels() : x11_toplevels(::getpid());
    if (titles) {
        // Sorted so that a comparison does not depend on the stacking order.
        std::sort(titles->begin(), titles->end());
    }
    return titles;
}

core::Result<std::vector<std::string>, std::string> mapped_x11_toplevels_of(pid_t pid) {
    auto titles = x11_toplevels(pid);
    if (titles) {
        std::sort(titles->begin(), titles->end());
    }
    return titles;
}

core::Result<std::vector<std::string>, std::string> wait_for_mapped_toplevels(
    const std::function<bool(const std::vector<std::string>&)>& wanted,
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + core::testing::patience(limit);
    while (true) {
        auto titles = mapped_toplevels();
        // The titles are read before the clock is checked, so even a zero limit gets one look. An
        // error ends the wait at once. After a timeout the last titles come back as a success, so
        // the caller has to test them itself.
        if (!titles || wanted(*titles) || std::chrono::steady_clock::now() >= deadline) {
            return titles;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vellumtrack::testing

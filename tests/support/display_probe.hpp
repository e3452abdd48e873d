// What the display server shows of this process, asked from outside the toolkit: the X server
// (with a window manager reparenting the windows) or a weston compositor started with --debug,
// as scripts/test-session.sh runs them; and a window of another process closed as its user would
// close it. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "result.hpp"

namespace vellumtrack::testing {

// The toolkit was told to use Wayland (GDK_BACKEND=wayland); X11 otherwise.
bool on_wayland();

// Titles of this process's top-level windows that are on the display now: viewable X windows
// that carry this process's _NET_WM_PID, or the xdg_toplevel surfaces of this process in the
// compositor's scene graph; sorted. An error text when the display server cannot be asked.
core::Result<std::vector<std::string>, std::string> mapped_toplevels();

// Titles of the X11 top-level windows of process `pid` that are on the display now; sorted.
core::Result<std::vector<std::string>, std::string> mapped_x11_toplevels_of(pid_t pid);

// Asks again every 100 ms until `wanted` holds or `limit` (longer on a loaded machine,
// core::testing::patience) has passed; answers the titles last seen. Mapping and unmapping reach
// the display server some time after the toolkit's call.
core::Result<std::vector<std::string>, std::string> wait_for_mapped_toplevels(
    const std::function<bool(const std::vector<std::string>&)>& wanted,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Asks the top-level window of process `pid` titled `title` to close, as its close button does:
// the X11 window protocols' WM_DELETE_WINDOW message. X11 only; an error text while no such
// window is on the display.
core::Status<std::string> close_toplevel(pid_t pid, const std::string& title);

}  // namespace vellumtrack::testing

/*
 * Computes where the HiNotes window goes on and off the screen, and judges the addresses its
 * sign-in pop-ups reach. The functions keep no state and touch no window: monitor rectangles or an
 * address go in, a value comes out.
 */
#include "hinotes_window_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vellumtrack::app {

namespace {

// The sums wrap like the 32-bit signed integers of the window system instead of overflowing.
int wrapping_sum(int a, int b) {
    // Added as unsigned because overflow of signed integers is undefined behaviour.
    const auto sum = static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b);
    return static_cast<int>(static_cast<std::int32_t>(sum));
}

}  // namespace

ScreenPoint offscreen_position(const std::vector<ScreenRect>& monitors) {
    if (monitors.empty()) {
        return {32000, 0};
    }
    int right = std::numeric_limits<int>::min();
    int top = std::numeric_limits<int>::max();
    for (const ScreenRect& monitor : monitors) {
        right = std::max(right, wrapping_sum(monitor.x, monitor.width));
        top = std::min(top, monitor.y);
    }
    // Monitors at (0, 0) sized 1920x1080 and at (1920, -200) sized 2560x1440 give right 4480 and
    // top -200, so the point is (4680, -200).
    return {wrapping_sum(right, 200), top};
}

bool intersects_any_monitor(const std::vector<ScreenRect>& monitors, const ScreenRect& window) {
    const auto overlaps = [&](const ScreenRect& monitor) {
        // In 64 bits the edge sums below cannot overflow.
        const auto x = std::int64_t{window.x}, y = std::int64_t{window.y};
        const auto mx = std::int64_t{monitor.x}, my = std::int64_t{monitor.y};
        return x < mx + monitor.width && mx < x + window.width && y < my + monitor.height &&
               my < y + window.height;
    };
    return std::any_of(monitors.begin(), monitors.end(), overlaps);
}

ScreenPoint onscreen_fallback_position(const std::vector<ScreenRect>& monitors) {
    if (monitors.empty()) {
        return {0, 0};
    }
    return {monitors.front().x, monitors.front().y};
}

std::string oauth_popup_label(std::uint64_t number) {
    return std::string(kOauthPopupPrefix) + std::to_string(number);
}

std::string_view url_path(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    std::string_view rest = url;
    if (scheme_end != std::string_view::npos) {
        rest = url.substr(scheme_end + 3);
        const std::size_t path_start = rest.find_first_of("/?#");
        if (path_start == std::string_view::npos || rest[path_start] != '/') {
            return {};
        }
        rest = rest.substr(path_start);
    }
    return rest.substr(0, rest.find_first_of("?#"));
}

bool sign_in_finished_at(std::string_view url) {
    // A prefix test, so "/login/step" still counts as signing in, while an address without a path
    // counts as finished.
    return !url_path(url).starts_with("/login");
}

}  // namespace vellumtrack::app

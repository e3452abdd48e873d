// The HiNotes window's placement rules and pop-up rules, apart from the window toolkit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtrack::app {

inline constexpr std::string_view kOauthPopupPrefix = "hinotes-oauth-";

// Physical pixels.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;

    bool operator==(const ScreenPoint&) const = default;
};

// Right of every monitor by 200 pixels, at the highest top; (32000, 0) without monitors.
ScreenPoint offscreen_position(const std::vector<ScreenRect>& monitors);

// Whether some monitor and the window share an area; touching edges do not count.
bool intersects_any_monitor(const std::vector<ScreenRect>& monitors, const ScreenRect& window);

// Where a shown window that is on no monitor goes: the first monitor's corner, else (0, 0).
ScreenPoint onscreen_fallback_position(const std::vector<ScreenRect>& monitors);

// "hinotes-oauth-{n}".
std::string oauth_popup_label(std::uint64_t number);

// The path of an address ("/login" of "https://host/login?x"); empty when it has none.
std::string_view url_path(std::string_view url);

// A finished page load outside the sign-in pages means the sign-in is over.
bool sign_in_finished_at(std::string_view url);

}  // namespace vellumtrack::app

/*
 * Checks the rules that decide which HiNotes address is accepted, where a window goes on or off
 * the monitors, and when a sign-in counts as finished. The tests pass plain strings and rectangles
 * to free functions and compare the results, so no window or real display takes part. Rectangles
 * are written as x, y, width, height, and positions may be negative. An address comes back either
 * normalised or as an error, and the tests share no state.
 */
#include "hinotes_window_layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hinotes_page.hpp"

namespace vellumtrack::app {
namespace {

TEST(HinotesAddress, OnlyASecureOriginOrThisMachine) {
    const struct {
        const char* origin;
        // Holds the normalised form, with a lower-case host and a closing slash; nullopt marks an
        // origin that must be refused.
        std::optional<std::string> address;
    } cases[] = {
        {"https://hinotes.hidock.com", "https://hinotes.hidock.com/"},
        {"https://HiNotes.HiDock.com/", "https://hinotes.hidock.com/"},
        {"https://hinotes.example:8443", "https://hinotes.example:8443/"},
        {"http://127.0.0.1:41234", "http://127.0.0.1:41234/"},
        {"http://localhost:8080/", "http://localhost:8080/"},
        {"http://[::1]:9000", "http://[::1]:9000/"},
        {"http://hinotes.hidock.com", std::nullopt},
        {"http://127.0.0.1.evil.example", std::nullopt},
        {"https://hinotes.hidock.com/app", std::nullopt},
        {"https://user@hinotes.hidock.com", std::nullopt},
        {"https://hinotes.hidock.com?x=1", std::nullopt},
        {"https://hinotes.hidock.com:0", std::nullopt},
        {"https://hinotes.hidock.com:99999", std::nullopt},
        {"https://", std::nullopt},
        {"ftp://hinotes.hidock.com", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& item : cases) {
        auto address = parse_hinotes_address(item.origin);
        if (item.address) {
            ASSERT_TRUE(address.ok()) << item.origin;
            EXPECT_EQ(*address, *item.address);
        } else {
            ASSERT_FALSE(address.ok()) << item.origin;
            // One fixed text covers the refusals in the table, whether the scheme, the port, the
            // path or the user part is at fault.
            EXPECT_EQ(address.error(), "HiNotes URL の解析に失敗");
        }
    }
}

TEST(WindowPlacement, HiddenGoesRightOfEveryMonitor) {
    EXPECT_EQ(offscreen_position({}), (ScreenPoint{32000, 0}));
    // The right edge of the rightmost monitor is 1920 + 1920 = 3840, and a gap of 200 gives x =
    // 4040. With no monitors, the case above, the fixed x of 32000 is used.
    EXPECT_EQ(offscreen_position({{0, 0, 1920, 1080}, {1920, -200, 1920, 1080}}),
              (ScreenPoint{4040, -200}));
    EXPECT_EQ(onscreen_fallback_position({}), (ScreenPoint{0, 0}));
    EXPECT_EQ(onscreen_fallback_position({{-1920, 100, 1920, 1080}, {0, 0, 800, 600}}),
              (ScreenPoint{-1920, 100}));
}

TEST(WindowPlacement, OnlyAnAreaSharedWithAMonitorCounts) {
    const std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}};
    EXPECT_TRUE(intersects_any_monitor(monitors, {100, 100, 1100, 820}));
    // Exactly one pixel is shared here, the bottom right one at (1919, 1079), and that is enough.
    EXPECT_TRUE(intersects_any_monitor(monitors, {1919, 1079, 10, 10}));
    EXPECT_FALSE(intersects_any_monitor(monitors, {1920, 0, 1100, 820}));   // touches the edge
    EXPECT_FALSE(intersects_any_monitor(monitors, {-1100, 0, 1100, 820}));  // touches the edge
    EXPECT_FALSE(intersects_any_monitor(monitors, {4040, 0, 1100, 820}));
    EXPECT_FALSE(intersects_any_monitor({}, {0, 0, 10, 10}));
}

TEST(OauthPopups, NumberedLabelsAndTheEndOfTheSignIn) {
    EXPECT_EQ(oauth_popup_label(0), "hinotes-oauth-0");
    EXPECT_EQ(oauth_popup_label(17), "hinotes-oauth-17");
    EXPECT_FALSE(sign_in_finished_at("https://hinotes.hidock.com/login?redirect=%2Fnote"));
    EXPECT_FALSE(sign_in_finished_at("https://hinotes.hidock.com/login"));
    EXPECT_TRUE(sign_in_finished_at("https://hinotes.hidock.com/home"));
    // Here /login stands only in the query while the path is /, so the sign-in counts as finished.
    EXPECT_TRUE(sign_in_finished_at("https://hinotes.hidock.com/?next=/login"));
    EXPECT_TRUE(sign_in_finished_at("https://hinotes.hidock.com"));
    EXPECT_EQ(url_path("http://127.0.0.1:8/note/n_1#x"), "/note/n_1");
}

}  // namespace
}  // namespace vellumtrack::app

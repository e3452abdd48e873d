/*
 * Checks link parsing, the handling of several links, the JSON announcement and the launch
 * arguments, mostly through tables of inputs and expected results. Handling is observed through
 * RecordingApp, which stands in for the running application and logs what it is asked to do.
 */
#include "deep_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumtrack::deeplink {
namespace {

TEST(ParseDeepLink, NamesTheSettingsRouteOnlyForItsExactName) {
    const std::vector<std::string> settings_links = {
        "vellumtrack://settings",        "vellumtrack:settings",       "VELLUMTRACK:///Settings/",
        "vellumtrack://settings/?tab=1", "vellumtrack://settings#top", "vellumtrack://settings//",
    };
    // The last two hold Unicode spaces outside ASCII, so trimming only ASCII blanks would fail
    // here.
    const std::vector<std::string> surroundings = {"", " ", "\n", "\r\n\t", "\u3000", "\u2003 "};
    for (const auto& link : settings_links) {
        for (const auto& blank : surroundings) {
            const std::string text = blank + link + blank;
            SCOPED_TRACE(text);
            EXPECT_EQ(parse_deep_link(kScheme, text), DeepLinkRoute::Settings);
        }
    }

    const std::vector<std::string> no_route = {
        "",
        "   ",
        "vellumtrack",
        "vellumtrack:",
        "vellumtrack://",
        "vellumtrack:///",
        "vellumtrack://?x",
        "vellumtrack://#settings",
        "vellumtrack://settings/output",
        "vellumtrack://setting",
        "vellumtrack://settingsx",
        "vellumtrackx://settings",
        "vellumtrack//settings",
        "https://settings",
        "x vellumtrack://settings",
        "vellumtrack://set tings",
        // Only ASCII letters fold: a full-width S is another name.
        "vellumtrack://\uff33ettings",
    };
    for (const auto& text : no_route) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_deep_link(kScheme, text), std::nullopt);
    }
}

TEST(ParseDeepLink, TakesTheSchemeItIsGiven) {
    // The scheme argument decides, not kScheme: the program's usual link is refused once another
    // scheme is passed.
    EXPECT_EQ(parse_deep_link("other", "Other://settings"), DeepLinkRoute::Settings);
    EXPECT_EQ(parse_deep_link("other", "vellumtrack://settings"), std::nullopt);
}

// Writes both kinds of call into one list, so a test can compare their order relative to each
// other as well as their number.
class RecordingApp final : public DeepLinkApp {
  public:
    std::vector<std::string> calls;

    void focus_main_window() override { calls.emplace_back("focus"); }
    void emit_deep_link(DeepLinkRoute route) override {
        calls.push_back("emit " + std::string(route_text(route)));
    }
};

TEST(HandleDeepLinks, FocusesAndEmitsOncePerRouteInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        std::vector<std::string> calls;
    };
    // Two links to the same route give two full focus and emit pairs; nothing is merged. In the
    // middle case the links without a route leave no entry at all.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"only the second names a route",
         {"vellumtrack://", "vellumtrack://settings", "https://example.com"},
         {"focus", "emit settings"}},
        {"each link by itself",
         {"vellumtrack:settings", "VELLUMTRACK://SETTINGS"},
         {"focus", "emit settings", "focus", "emit settings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        handle_deep_links(app, kScheme, c.links);
        EXPECT_EQ(app.calls, c.calls);
    }
}

TEST(OnDeepLinkUrls, HandlesAnArrayOfLinksAndIgnoresAnyOtherPayload) {
    RecordingApp app;
    on_deep_link_urls(app, nlohmann::json::array({"vellumtrack://settings", "vellumtrack://x"}));
    EXPECT_EQ(app.calls, (std::vector<std::string>{"focus", "emit settings"}));

    // The last payload starts with a link that would be handled on its own; the number after it
    // must keep that link from having any effect.
    const std::vector<nlohmann::json> ignored = {
        nullptr,
        "vellumtrack://settings",
        nlohmann::json::object({{"url", "vellumtrack://settings"}}),
        nlohmann::json::array({"vellumtrack://settings", 1}),
    };
    for (const auto& payload : ignored) {
        SCOPED_TRACE(payload.dump());
        // A fresh recorder for each payload, so a call caused by one cannot be blamed on the next.
        RecordingApp untouched;
        on_deep_link_urls(untouched, payload);
        EXPECT_TRUE(untouched.calls.empty());
    }
}

TEST(LinkFromLaunchArguments, IsTheOneArgumentAfterTheProgramWhenItIsALinkOfTheScheme) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    const std::vector<Case> cases = {
        {{"vellumtrack", "vellumtrack://settings"}, "vellumtrack://settings"},
        {{"/usr/bin/vellumtrack", " VellumTrack:settings\n"}, "VellumTrack:settings"},
        {{"vellumtrack", "vellumtrack://anything"}, "vellumtrack://anything"},
        {{"vellumtrack"}, std::nullopt},
        {{"vellumtrack", "vellumtrack://settings", "--scheduled-run"}, std::nullopt},
        {{"vellumtrack", "--scheduled-run"}, std::nullopt},
        {{"vellumtrack", "https://example.com"}, std::nullopt},
        {{"vellumtrack", "vellumtrackx://settings"}, std::nullopt},
        {{"vellumtrack", "vellumtrack"}, std::nullopt},
        {{"vellumtrack", "vellumtrack:\xff"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels the case by its last argument, so each argument list needs at least one element.
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(link_from_launch_arguments(c.arguments, kScheme), c.link);
    }
}

}  // namespace
}  // namespace vellumtrack::deeplink

/*
 * Checks what the embedded configuration allows each window to do once build_app_context has
 * turned it into an AppContext. Most tests get their own context from context_for and ask its
 * grants about a command and a Caller, which is a window label with the page address it shows.
 * Where a grant for the opener comes back, its scope is then asked which addresses may be opened.
 * The remaining tests cover the origin override, the pattern made from the donation address and
 * the embedded icon.
 */
#include "app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "desktop/acl.hpp"
#include "donation_page.hpp"
#include "hinotes_origin.hpp"

namespace vellumtrack::app {
namespace {

using desktop::Caller;

constexpr const char* kOwnPage = "vtapp://localhost/index.html";
// The last of these is granted to the main window too; the first two are refused there.
constexpr const char* kPageScriptCommands[] = {"submit_bridge_result", "submit_dom_probe",
                                               "plugin:deep-link|get_current"};

// A null origin_override keeps the configured HiNotes origin. A failed build is recorded as a test
// failure and an empty context comes back, so the caller's own checks still run; error() is read
// only in that case.
AppContext context_for(const char* origin_override) {
    auto context = build_app_context(embedded_config_files(), origin_override);
    EXPECT_TRUE(context) << (context ? "" : context.error());
    return context ? std::move(context).value() : AppContext{};
}

TEST(AppContext, TheMainWindowMayCallEveryCommandButTheHinotesPageScriptOnes) {
    const AppContext context = context_for(nullptr);
    const Caller main{"main", kOwnPage};
    for (const auto& command : kCommands) {
        const bool page_script_only =
            command.name == "submit_bridge_result" || command.name == "submit_dom_probe";
        // Comparing for equality catches both mistakes: a command that lacks its grant and a page
        // script command that the main window could call.
        EXPECT_EQ(context.grants.check(command.name, main).has_value(), !page_script_only)
            << command.name;
    }
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten",
                            "plugin:deep-link|get_current", "plugin:notification|notify"}) {
        EXPECT_TRUE(context.grants.check(key, main)) << key;
    }
    // The name has to match exactly; one capital letter is enough for a refusal.
    EXPECT_FALSE(context.grants.check("Load_settings", main));
    // The window label alone does not carry the grant: the same main window is refused once its
    // page is a foreign one.
    EXPECT_FALSE(
        context.grants.check("load_settings", Caller{"main", "https://hinotes.hidock.com/"}));
    // A label that merely begins with "hinotes" gets neither the main window's commands on the
    // program's own page nor the page script ones on the HiNotes site.
    EXPECT_FALSE(context.grants.check("load_settings", Caller{"hinotes-oauth-1", kOwnPage}));
    EXPECT_FALSE(context.grants.check("submit_dom_probe",
                                      Caller{"hinotes-oauth-1", "https://hinotes.hidock.com/"}));
}

TEST(AppContext, TheHinotesWindowCallsThreeCommandsOnlyOnTheSiteOverHttps) {
    const AppContext context = context_for(nullptr);
    EXPECT_EQ(context.hinotes_origin, "https://hinotes.hidock.com");
    struct Case {
        const char* url;
        bool allowed;
    };
    // Path, query and fragment do not matter, but scheme and whole host do. The fifth address
    // begins with the text of the allowed origin, so a plain prefix comparison would wrongly let
    // it pass. The program's own page is allowed in this window as well.
    const Case cases[] = {
        {"https://hinotes.hidock.com/", true},
        {"https://hinotes.hidock.com/notes/42?tab=summary#top", true},
        {kOwnPage, true},
        {"http://hinotes.hidock.com/", false},
        {"https://hinotes.hidock.com.example.org/", false},
        {"https://accounts.google.com/o/oauth2/auth", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Caller hinotes{"hinotes", c.url};
        for (const char* command : kPageScriptCommands) {
            EXPECT_EQ(context.grants.check(command, hinotes).has_value(), c.allowed) << command;
        }
        // Asked for the allowed addresses too, so being on the right page opens nothing beyond the
        // three commands.
        for (const char* command : {"load_settings", "run_dom_probe", "plugin:event|listen"}) {
            EXPECT_FALSE(context.grants.check(command, hinotes)) << command;
        }
    }
}

// Links of a HiNotes page that the user clicks open in the user's browser, https only; a page
// script's own call of the opener is refused.
TEST(AppContext, TheHinotesWindowOpensClickedHttpsLinksInTheBrowserAndNothingElse) {
    const AppContext context = context_for(nullptr);
    const char* open_url = "plugin:opener|open_url";
    EXPECT_FALSE(context.grants.check(open_url, Caller{"hinotes", "https://hinotes.hidock.com/n"}));
    auto grant =
        context.grants.check(open_url, Caller{"hinotes", "https://hinotes.hidock.com/n", true});
    ASSERT_TRUE(grant.has_value());
    // The scope is dereferenced for every case below, so a missing one has to end the test here.
    ASSERT_NE(grant->scope, nullptr);
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://www.hidock.com/pages/help", true},
        {"https://example.org/a?b=c#d", true},
        {"http://www.hidock.com/", false},
        {"mailto:support@hidock.com", false},
        {"tel:+810000", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vellumtrack://settings", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::scope_url_allowed(*grant->scope, c.url), c.allowed) << c.url;
    }
    // A click is not enough by itself: these calls all carry the click mark and fail by host, by
    // scheme and by window label in turn.
    for (const Caller caller :
         {Caller{"hinotes", "https://accounts.google.com/o/oauth2/auth", true},
          Caller{"hinotes", "http://hinotes.hidock.com/", true},
          Caller{"hinotes-oauth-1", "https://hinotes.hidock.com/", true}}) {
        EXPECT_FALSE(context.grants.check(open_url, caller)) << caller.window << " " << caller.url;
    }
}

TEST(AppContext, TheHinotesGrantFollowsTheEffectiveOrigin) {
    // The override replaces the configured origin instead of adding to it: the usual site loses
    // its grant, and a port that differs by one is refused.
    const AppContext context = context_for("http://127.0.0.1:5555");
    EXPECT_EQ(context.hinotes_origin, "http://127.0.0.1:5555");
    EXPECT_TRUE(context.grants.check("submit_bridge_result",
                                     Caller{"hinotes", "http://127.0.0.1:5555/notes"}));
    EXPECT_FALSE(context.grants.check("submit_bridge_result",
                                      Caller{"hinotes", "http://127.0.0.1:5556/notes"}));
    EXPECT_FALSE(context.grants.check("submit_bridge_result",
                                      Caller{"hinotes", "https://hinotes.hidock.com/"}));

    // Plain http passes for the loopback address above but not for the real host, and the error
    // repeats the refused value after its prefix.
    auto refused = build_app_context(embedded_config_files(), "http://hinotes.hidock.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              std::string(kHinotesOriginInvalidPrefix) + "http://hinotes.hidock.com");
}

TEST(AppContext, TheOpenerOpensPagesOfTheConfiguredDonationSiteOnly) {
    const AppContext context = context_for(nullptr);
    const auto config = nlohmann::json::parse(*embedded_config_files().read(kConfigDocument));
    const std::string page = config["donation"]["url"];
    const std::string host = page.substr(8, page.find('/', 8) - 8);
    auto grant = context.grants.check("plugin:opener|open_url", Caller{"main", kOwnPage});
    ASSERT_TRUE(grant);
    ASSERT_NE(grant->scope, nullptr);
    EXPECT_TRUE(desktop::scope_url_allowed(*grant->scope, page));
    EXPECT_TRUE(desktop::scope_url_allowed(*grant->scope, "https://" + host + "/other?x=1"));
    // The last entry is wrapped in std::string because all elements of the braced list must have
    // one type.
    for (const std::string& refused : {"http://" + host + "/", "https://" + host + ".example.org/",
                                       "mailto:a@" + host, std::string("https://example.org/")}) {
        EXPECT_FALSE(desktop::scope_url_allowed(*grant->scope, refused)) << refused;
    }
}

TEST(AppContext, TheDonationSiteIsTheHostOfAnHttpsAddress) {
    struct Case {
        const char* url;
        const char* pattern;  // nullptr: refused
    };
    // An accepted address is reduced to its lower-case host and the path is dropped. A port, a
    // user name, an empty host or host label, a space or a missing scheme refuses the whole
    // address.
    const Case cases[] = {
        {"https://ko-fi.com/vellumtrack", "https://ko-fi.com/*"},
        {"HTTPS://Donate.Example.ORG", "https://donate.example.org/*"},
        {"https://donate.vellumtrack.invalid/", "https://donate.vellumtrack.invalid/*"},
        {"http://ko-fi.com/vellumtrack", nullptr},
        {"https://ko-fi.com:8443/vellumtrack", nullptr},
        {"https://user@ko-fi.com/", nullptr},
        {"https:///vellumtrack", nullptr},
        {"https://ko-fi..com/", nullptr},
        {"https://ko-fi.com/a b", nullptr},
        {"ko-fi.com/vellumtrack", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto pattern = donation_site_pattern(c.url);
        if (c.pattern == nullptr) {
            ASSERT_FALSE(pattern);
            EXPECT_EQ(pattern.error(), std::string(kDonationPageInvalidPrefix) + c.url);
        } else {
            ASSERT_TRUE(pattern) << pattern.error();
            EXPECT_EQ(*pattern, c.pattern);
        }
    }
}

// The icon that the window manager shows for every window: 32 by 32 pixels of RGBA.
TEST(AppContext, CarriesTheProgramsIconAsTheDefaultWindowIcon) {
    const AppContext context = context_for(nullptr);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(context.window_icon_png.data()),
        context.window_icon_png.size(), nullptr));
    // Closing tells the loader that the data is complete, so a truncated image fails here, before
    // the pixbuf is looked at.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader keeps ownership of this pixbuf, so it gets no unref of its own and must not be
    // used after the loader is released.
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // 32 rows of 32 pixels at 4 bytes each make 4096, which also shows that the rows carry no
    // padding and each channel takes one byte.
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
    g_object_unref(loader);
}

}  // namespace
}  // namespace vellumtrack::app

/*
 * Checks URL patterns, the plain glob matcher and the URL parser with fixed tables of inputs and
 * expected results. Patterns are parsed first and then matched against whole URLs, with scheme,
 * host, port, path and query each having to agree. Plain globs work on any text and must cover all
 * of it. The parser test shows the normal form in which letter case and default ports no longer
 * matter.
 */
#include "desktop/url_pattern.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::desktop {
namespace {

struct PatternCase {
    const char* pattern;
    const char* url;
    bool matches;
};

TEST(UrlPattern, MatchesByPartsOfTheUrl) {
    const PatternCase cases[] = {
        {"https://hinotes.example/*", "https://hinotes.example/", true},
        {"https://hinotes.example/*", "https://hinotes.example/notes/1?x=2#top", true},
        {"https://hinotes.example/*", "https://HINOTES.example:443/a", true},
        {"https://hinotes.example/*", "http://hinotes.example/a", false},
        {"https://hinotes.example/*", "https://hinotes.example:8443/a", false},
        {"https://hinotes.example/*", "https://hinotes.example.evil.test/a", false},
        {"https://hinotes.example/*", "https://evil.test/?https://hinotes.example/", false},
        {"https://hinotes.example/*", "https://hinotes.example@evil.test/", false},
        {"https://hinotes.example/app/*", "https://hinotes.example/application", false},
        {"https://hinotes.example/app/*", "https://hinotes.example/app/x", true},
        {"https://*.example.org/*", "https://a.b.example.org/x", true},
        {"https://*.example.org/*", "https://example.org/x", false},
        {"https://*.example.org/*", "https://badexample.org/x", false},
        {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/page", true},
        {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/page", false},
        {"http://127.0.0.1:*/*", "http://127.0.0.1:8081/page", true},
        {"https://a.example/*?tab=*", "https://a.example/x?tab=1", true},
        {"https://a.example/*?tab=*", "https://a.example/x?other=1", false},
        {"https://a.example/*", "not a url", false},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::parse(c.pattern);
        // Every pattern in the table is valid, so a false expectation means no match and never a
        // failed parse.
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
    }
}

TEST(UrlPattern, RejectsPatternsItCannotHonour) {
    // In order: no scheme, an empty host, a star inside a host label, a port above 65535 and two
    // host wildcards.
    for (const char* bad : {"hinotes.example/*", "https:///x", "https://a*b.example/*",
                            "https://example.org:99999/*", "https://*.*.example/*"}) {
        EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
    }
}

TEST(Glob, MatchesWholeText) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("hinotes-oauth-*", "hinotes-oauth-12"));
    // The text ends before the literal "-oauth-" is covered; a star stands only for what follows
    // it.
    EXPECT_FALSE(glob_match("hinotes-oauth-*", "hinotes"));
    EXPECT_TRUE(glob_match("win-?", "win-3"));
    EXPECT_FALSE(glob_match("win-?", "win-33"));
    // A star may stand for nothing, whereas each question mark takes exactly one character.
    EXPECT_TRUE(glob_match("*", ""));
    // The first star takes "-" or "-b-", and either way the rest can still be matched up to the
    // final c.
    EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
}

TEST(ParseUrl, NormalisesSchemeHostAndDefaultPort) {
    auto parts = parse_url("HTTPS://Example.ORG:443/a/b?q=1#f");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.org");
    // 443 is the default for https, so it is dropped and the port is empty.
    EXPECT_FALSE(parts->port);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "q=1");
    EXPECT_EQ(parts->fragment, "f");
    auto bare = parse_url("vtapp://localhost");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(parse_url("no-colon"));
}

}  // namespace
}  // namespace vellumtrack::desktop

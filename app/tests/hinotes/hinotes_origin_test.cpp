/*
 * Feeds HiNotes addresses through the origin functions and compares each result with an exact
 * string. An accepted address comes back in lower case and without its closing slash, while a
 * refused one gives an error that ends in the address as it was typed. The second test passes a
 * configured address together with an optional override, checks which of the two decides, and
 * builds the page pattern from an origin.
 */
#include "hinotes_origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumtrack::app {
namespace {

TEST(HinotesOrigin, SecureOriginsOrAStandInOnThisMachine) {
    struct Case {
        const char* value;
        std::optional<std::string> origin;  // none: refused
    };
    // Among these rows plain http passes only for the loopback hosts. The row
    // 127.0.0.1.example.com begins like one but is another host, so comparing prefixes would
    // wrongly accept it.
    const Case cases[] = {
        {"https://hinotes.hidock.com", "https://hinotes.hidock.com"},
        {"HTTPS://HiNotes.HiDock.com/", "https://hinotes.hidock.com"},
        {"https://hinotes.hidock.com:8443", "https://hinotes.hidock.com:8443"},
        {"http://127.0.0.1:43125", "http://127.0.0.1:43125"},
        {"http://localhost:9/", "http://localhost:9"},
        {"http://hinotes.hidock.com", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://10.0.0.1:80", std::nullopt},
        {"ftp://hinotes.hidock.com", std::nullopt},
        {"https://hinotes.hidock.com/app", std::nullopt},
        {"https://user@hinotes.hidock.com", std::nullopt},
        {"https://hinotes.hidock.com:0", std::nullopt},
        {"https://hinotes.hidock.com:99999", std::nullopt},
        {"https://hinotes.hidock.com:", std::nullopt},
        {"https://", std::nullopt},
        {"https://a..b", std::nullopt},
        {"https://*.hidock.com", std::nullopt},
        {"https://hinotes.hidock.com?x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto origin = normalize_hinotes_origin(c.value);
        if (c.origin) {
            ASSERT_TRUE(origin) << origin.error();
            EXPECT_EQ(*origin, *c.origin);
        } else {
            ASSERT_FALSE(origin);
            EXPECT_EQ(origin.error(), std::string(kHinotesOriginInvalidPrefix) + c.value);
        }
    }
}

TEST(HinotesOrigin, TheOverrideWinsAndIsCheckedToo) {
    EXPECT_EQ(*effective_hinotes_origin("https://hinotes.hidock.com", nullptr),
              "https://hinotes.hidock.com");
    EXPECT_EQ(*effective_hinotes_origin("https://hinotes.hidock.com", "http://127.0.0.1:5000"),
              "http://127.0.0.1:5000");
    // A refused override is an error of its own; the valid configured address does not step in for
    // it.
    EXPECT_FALSE(effective_hinotes_origin("https://hinotes.hidock.com", "http://example.com"));
    EXPECT_EQ(hinotes_page_pattern("http://127.0.0.1:5000"), "http://127.0.0.1:5000/*");
}

}  // namespace
}  // namespace vellumtrack::app

#include "text.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::core {
namespace {

TEST(Text, TrimAndBlankUseUnicodeWhiteSpace) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\u3000会議\u3000", "会議"},
        {"\t\n\u00A0x\u2003\u205F", "x"},
        {"\u3000 \u3000", ""},
        {"x\xFF ", "x\xFF"},     // invalid bytes are kept, never eaten as space
        {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.input), c.trimmed) << c.input;
        EXPECT_EQ(is_blank(c.input), c.trimmed.empty()) << c.input;
    }
}

TEST(Text, LossyConversionReplacesEachMaximalBadSequence) {
    struct Case {
        std::string input;
        std::string output;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "plain", true},
        {"日本語🎙", "日本語🎙", true},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b",
         false},
        {"\xE6\x97", "\uFFFD", false},                            // cut-off three-byte sequence
        {"\xC0\xAF", "\uFFFD\uFFFD", false},                      // overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.output);
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    }
}

// An outside text is quoted whole up to the limit, and beyond it cut on a character's start with
// its length told.
TEST(Text, AnExcerptKeepsAtMostTheLimitAndSaysHowLongTheTextWas) {
    EXPECT_EQ(excerpt("abc", 3), "abc");
    EXPECT_EQ(excerpt("abcd", 3), "abc…(4 bytes)");
    EXPECT_EQ(excerpt("会議", 4), "会…(6 bytes)");
    EXPECT_EQ(excerpt(std::string(kMaxQuotedBytes, 'a')), std::string(kMaxQuotedBytes, 'a'));
    const std::string long_text(8 * 1024 * 1024, 'x');
    EXPECT_EQ(excerpt(long_text), std::string(kMaxQuotedBytes, 'x') + "…(8388608 bytes)");
}

TEST(Text, AsciiLowercaseLeavesEverythingButAToZAlone) {
    EXPECT_EQ(ascii_lowercase("You've HIT Zz@[`"), "you've hit zz@[`");
    EXPECT_EQ(ascii_lowercase("ÄÖ ＡＢ \xff"), "ÄÖ ＡＢ \xff");
}

}  // namespace
}  // namespace vellumtrack::core

// Unicode-aware helpers on UTF-8 strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtrack::core {

// True for code points with the Unicode White_Space property (U+3000 included).
bool is_unicode_space(char32_t code_point);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is kept as it is.
std::string_view trim_unicode(std::string_view text);

// True when nothing but Unicode white space is in the text.
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid sequence with U+FFFD, the way WHATWG decoders do.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos`; answers the code point and advances `pos`, or answers
// U+FFFD and advances past the invalid sequence.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos, bool* valid = nullptr);

void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// How much of an outside text (a page's, an engine's) a message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// The text itself when it is at most `max_bytes` long; otherwise its longest prefix within that
// which splits no character, then "…" and the whole text's length, as "abc…(8388608 bytes)".
std::string excerpt(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// Replaces every occurrence of `from`, left to right without overlap; inserted text is not
// scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Only A to Z become lower case; every other byte, UTF-8 included, stays as it is.
std::string ascii_lowercase(std::string_view text);

}  // namespace vellumtrack::core

/*
 * Decodes, checks, repairs, trims and cuts UTF-8 byte strings. decode_utf8_at judges whether a
 * sequence is well formed; trimming, validation and lossy conversion walk a text by handing it a
 * position, which it moves on by at least one byte per call, so their loops end. Cutting for an
 * excerpt looks only at the top two bits of bytes and validates nothing. No state is kept between
 * calls, and a returned string_view points into the caller's text, which must outlive it.
 */
#include "text.hpp"

namespace vellumtrack::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Plain char may be signed: without the cast a byte such as 0xE3 could turn negative and miss the
// range checks.
unsigned char byte_at(std::string_view text, std::size_t pos) {
    return static_cast<unsigned char>(text[pos]);
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `pos` must be below text.size(), as the lead byte is read before any check.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos, bool* valid) {
    const unsigned char lead = byte_at(text, pos);
    auto fail = [&](std::size_t consumed) {
        pos += consumed;
        if (valid != nullptr) {
            *valid = false;
        }
        return kReplacement;
    };
    if (valid != nullptr) {
        *valid = true;
    }
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and values
    // beyond U+10FFFF, so that a bad sequence is cut at its maximal valid prefix.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0) {
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;
        }
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        code_point = lead & 0x07u;
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;
        }
    } else {
        // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence; skipping one byte lets decoding
        // resume at the next.
        return fail(1);
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) {
            return fail(i);
        }
        const unsigned char next = byte_at(text, pos + i);
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        // The byte that does not fit is left unread, as it may start a sequence itself: 0xE3 0x41
        // gives U+FFFD, then "A".
        if (!in_range(next, low, high)) {
            return fail(i);
        }
        // Six more bits per byte: 0xE3 0x81 0x82 grows from 0x3 to 0xC1 to 0x3042.
        code_point = (code_point << 6) | (next & 0x3Fu);
    }
    pos += length;
    return code_point;
}

void append_utf8(std::string& out, char32_t c) {
    auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        bool valid = false;
        const char32_t c = decode_utf8_at(text, next, &valid);
        if (!valid || !is_unicode_space(c)) {
            break;
        }
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Goes back four bytes at most, the longest sequence, and never into what the first loop
        // trimmed.
        while (start > begin && (byte_at(text, start) & 0xC0u) == 0x80u && end - start < 4) {
            --start;
        }
        std::size_t next = start;
        bool valid = false;
        const char32_t c = decode_utf8_at(text, next, &valid);
        // A sequence ending before `end` has stray bytes after it, which must stay: in "x", space,
        // 0x80 the step back reaches the space, whose decoding stops one byte short.
        if (!valid || next != end || !is_unicode_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;  // most text is ASCII; no decoding needed
            continue;
        }
        bool valid = false;
        decode_utf8_at(bytes, pos, &valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        bool valid = false;
        const char32_t c = decode_utf8_at(bytes, pos, &valid);
        // The flag decides, not the code point: a U+FFFD already in the input is valid and is
        // copied as it stands.
        if (valid) {
            out.append(bytes.substr(start, pos - start));
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // The byte at `end` exists because the text is longer than `max_bytes`. For 0x61 0xE3 0x81
    // 0x82 and a limit of 3, `end` backs off from 3 to 1, leaving "a".
    std::size_t end = max_bytes;
    // Back off continuation bytes so the cut lands on the start of a sequence.
    while (end > 0 && (byte_at(text, end) & 0xC0u) == 0x80u) {
        --end;
    }
    return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The limit covers the quoted part only; the suffix comes on top of it.
    return std::string(utf8_prefix_within(text, max_bytes)) + "…(" + std::to_string(text.size()) +
           " bytes)";
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would be found again at the same `pos`, and the loop would not end.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos;
         hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Bytes of multibyte sequences are 0x80 or above, so they fall outside this range.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

}  // namespace vellumtrack::core

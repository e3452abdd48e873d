#include "json_fault_place.hpp"

#include <algorithm>

namespace vellumtrack::app {

namespace {

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
}

std::size_t line_start(std::string_view text, std::size_t line) {
    std::size_t at = 0;
    for (std::size_t seen = 1; seen < line; ++seen) {
        const auto newline = text.find('\n', at);
        if (newline == std::string_view::npos) {
            return text.size();
        }
        at = newline + 1;
    }
    return at;
}

// The nearest quote before `end` that no backslash escapes: inside a string, its opening one.
std::size_t opening_quote(std::string_view text, std::size_t end) {
    for (std::size_t at = end; at-- > 0;) {
        if (text[at] != '"') {
            continue;
        }
        std::size_t slashes = 0;
        while (slashes < at && text[at - 1 - slashes] == '\\') {
            ++slashes;
        }
        if (slashes % 2 == 0) {
            return at;
        }
    }
    return 0;
}

std::size_t word_start(std::string_view text, std::size_t end) {
    while (end > 0 && is_word_byte(text[end - 1])) {
        --end;
    }
    return end;
}

// `end`: one past the last byte read; `past_end`: the reader met the end of the text.
std::size_t token_start(std::string_view text, std::size_t end, bool past_end, FaultToken token) {
    if (end == 0) {
        return 0;
    }
    switch (token) {
        case FaultToken::BrokenString:
            return opening_quote(text, end);
        case FaultToken::BrokenLiteral:
            // The byte that ended the word may be read with it.
            if (!past_end && !is_word_byte(text[end - 1])) {
                --end;
            }
            return word_start(text, end);
        case FaultToken::Whole:
            break;
    }
    if (past_end) {
        return text.size();
    }
    const std::size_t last = end - 1;
    if (text[last] == '"') {
        return opening_quote(text, last);
    }
    return is_word_byte(text[last]) ? word_start(text, end) : last;
}

TextPlace place_of(std::string_view text, std::size_t offset) {
    TextPlace place;
    for (const char c : text.substr(0, offset)) {
        if (c == '\n') {
            ++place.line;
            place.column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++place.column;  // UTF-8 continuation bytes belong to the character before them
        }
    }
    return place;
}

}  // namespace

TextPlace json_fault_place(std::string_view text, std::size_t line, std::size_t column,
                           FaultToken token) {
    const std::size_t read_to = line_start(text, line) + column;
    const bool past_end = read_to > text.size();
    return place_of(text, token_start(text, std::min(read_to, text.size()), past_end, token));
}

}  // namespace vellumtrack::app

// Where a JSON reader's fault lies, told as a person looks for it in an editor.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumtrack::app {

// Both from 1; the column counts characters (UTF-8 code points), as editors do.
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;

    bool operator==(const TextPlace&) const = default;
};

// What the reader stopped on.
enum class FaultToken {
    BrokenLiteral,  // a word or number it could not read ("invalid literal", "invalid number")
    BrokenString,   // a string it could not read ("invalid string")
    Whole,          // a whole token in the wrong place, or the end of the text
};

// The reader names the place after the last byte it read: `line`, and `column` as the bytes read
// on that line, the failing one included. The mistake is at the start of the token that byte
// belongs to, or just before it (a missing comma shows only at the next token), so that start is
// answered.
TextPlace json_fault_place(std::string_view text, std::size_t line, std::size_t column,
                           FaultToken token);

}  // namespace vellumtrack::app

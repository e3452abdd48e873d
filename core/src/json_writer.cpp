/*
 * Builds JSON text by appending to a string the caller owns. The constructor writes the opening
 * brace, each member call adds its key through key() and then its value, and close() writes the
 * closing brace, so the calls must come in that order. Text values pass through write_json_string,
 * which replaces invalid UTF-8 before quoting and escaping.
 */
#include "json_writer.hpp"

#include <cstdio>

#include "text.hpp"

namespace vellumtrack::core {

namespace {

// Escapes what JSON requires and nothing more, as the JSON library writes it; the text between
// two escapes is copied in one piece.
void write_escaped(std::string_view text, std::string& out) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Unsigned, because UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would then be taken for control characters.
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the plain run before this character: for a"b the quote at 1 appends "a" and
        // moves `from` to 2, and "b" waits for the append after the loop.
        out.append(text, from, at - from);
        from = at + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            }
        }
    }
    out.append(text, from);
    out += '"';
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
    if (is_valid_utf8(text)) {
        write_escaped(text, out);
    } else {
        write_escaped(utf8_lossy(text), out);
    }
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) {
    out_ += '{';
}

void JsonObjectWriter::key(std::string_view name) {
    if (!first_) {
        out_ += ',';
    }
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

JsonObjectWriter& JsonObjectWriter::text(std::string_view name, std::string_view value) {
    key(name);
    write_json_string(value, out_);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::optional_text(std::string_view name,
                                                  const std::optional<std::string>& value) {
    // A string that is present but empty is written as "", not as null.
    return value ? text(name, std::string_view(*value)) : raw(name, "null");
}

JsonObjectWriter& JsonObjectWriter::number(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
}

JsonObjectWriter& JsonObjectWriter::optional_number(std::string_view name,
                                                    std::optional<std::uint64_t> value) {
    return value ? number(name, *value) : raw(name, "null");
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
}

// `json` goes in unchecked and unescaped, so malformed text here makes the whole object malformed.
JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
    return *this;
}

void JsonObjectWriter::close() {
    out_ += '}';
}

}  // namespace vellumtrack::core

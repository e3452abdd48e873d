/*
 * Converts single JSON values to and from C++ types: strict reads, building of JSON values, and
 * direct appending of JSON text. The header's templates for optionals, lists, keyed objects and
 * described structs end in these overloads for their innermost values. A read gives no value on
 * success; on a fault it leaves its target as it was, and the fault gains its path through under
 * on the way out.
 */
#include "json_walk.hpp"

#include <limits>

#include "json_writer.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app::json_walk {

std::string ReadFault::text() const {
    return member.empty() ? what : member + ": " + what;
}

// In the words of the JSON library's own message, which the driver's texts have always quoted.
ReadFault wrong_type(std::string_view expected, const Json& json) {
    return ReadFault{{}, "type must be " + std::string(expected) + ", but is " + json.type_name()};
}

// The path grows from the inside outwards: a fault at "b" placed under "a" becomes "a.b", while a
// fault of the whole value takes the key alone.
ReadFault under(std::string_view key, ReadFault fault) {
    // A keyed answer's keys are the page's text.
    const std::string quoted = core::excerpt(key);
    fault.member = fault.member.empty() ? quoted : quoted + "." + fault.member;
    return fault;
}

Fault from_page(const Json& json, bool& out) {
    if (!json.is_boolean()) {
        return wrong_type("boolean", json);
    }
    out = json.get<bool>();
    return std::nullopt;
}

Fault from_page(const Json& json, std::string& out) {
    if (!json.is_string()) {
        return wrong_type("string", json);
    }
    out = json.get<std::string>();
    return std::nullopt;
}

// The library holds parsed non-negative integers as unsigned, so that form is tested first.
// 9223372036854775808 is one above the signed maximum and is refused, since the cast would make it
// negative.
Fault from_page(const Json& json, std::int64_t& out) {
    if (json.is_number_unsigned()) {
        if (json.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong_type("integer", json);
        }
        out = static_cast<std::int64_t>(json.get<std::uint64_t>());
        return std::nullopt;
    }
    if (!json.is_number_integer()) {
        return wrong_type("integer", json);
    }
    out = json.get<std::int64_t>();
    return std::nullopt;
}

Fault from_page(const Json& json, std::size_t& out) {
    // A value built in code may hold a whole number as signed.
    if (json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() >= 0) {
        out = static_cast<std::size_t>(json.get<std::int64_t>());
        return std::nullopt;
    }
    // A signed -1 or a fraction such as 1.5 ends here and is refused; a signed 5 has already been
    // taken above.
    if (!json.is_number_unsigned()) {
        return wrong_type("unsigned integer", json);
    }
    out = json.get<std::size_t>();
    return std::nullopt;
}

Fault from_page(const Json& json, Nothing& /*out*/) {
    if (!json.is_null()) {
        return wrong_type("null", json);
    }
    return std::nullopt;
}

// A value passed through as the page gave it, or as another part of the program wrote it.
Fault from_page(const Json& json, Json& out) {
    out = json;
    return std::nullopt;
}

Json to_page(bool value) {
    return value;
}

Json to_page(const std::string& value) {
    return value;
}

Json to_page(std::int64_t value) {
    return value;
}

Json to_page(std::size_t value) {
    return value;
}

Json to_page(Nothing /*value*/) {
    return nullptr;
}

Json to_page(const Json& value) {
    return value;
}

void write_page(bool value, std::string& out) {
    out += value ? "true" : "false";
}

void write_page(const std::string& value, std::string& out) {
    core::write_json_string(value, out);
}

void write_page(std::int64_t value, std::string& out) {
    out += std::to_string(value);
}

void write_page(std::size_t value, std::string& out) {
    out += std::to_string(value);
}

// write_member_text compares a member's text with exactly this word to decide whether to leave it
// out. A string holding the same letters differs by its quotes.
void write_page(Nothing /*value*/, std::string& out) {
    out += "null";
}

void write_page(const Json& value, std::string& out) {
    out += core::compact_json(value);
}

// The comma belongs to the key that follows it, so cutting the text back to before the key removes
// both.
void write_key(std::string_view key, bool first, std::string& out) {
    if (!first) {
        out += ',';
    }
    core::write_json_string(key, out);
    out += ':';
}

}  // namespace vellumtrack::app::json_walk

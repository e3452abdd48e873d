// The one walk that reads and writes JSON exchanged with pages: plain structs whose members() pair
// each JSON member with its field. The HiNotes page protocol and the commands of the windows are
// both declared over it, so that a value that is not what its declaration says reads as a fault
// naming the member, before any code acts on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumtrack::app::json_walk {

using Json = nlohmann::ordered_json;

// A declared name held in the type, written as a plain literal.
template <std::size_t N>
struct DeclaredName {
    // Implicit, so that each declaration writes its name as a plain literal.
    constexpr DeclaredName(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
    char chars[N];
};

// What of a page's JSON is not what the protocol declares: the member at fault, as its path of
// member names (empty for the whole value), and what is wrong with it.
struct ReadFault {
    std::string member;
    std::string what;
    // "member: what", or what alone for the whole value.
    std::string text() const;
};
using Fault = std::optional<ReadFault>;

// One member of a struct as the page spells it.
template <class S, class T>
struct Member {
    std::string_view key;
    T S::*field;
};

template <class T>
concept Described = requires {
    T::members();
};

// An object whose keys are data, in the page's order.
template <class T>
struct Keyed {
    std::vector<std::pair<std::string, T>> entries;
    bool operator==(const Keyed&) const = default;
};

// An optional member the page is given as null when absent, where the page tells "none" from
// "not sent"; read as an optional is.
template <class T>
struct Nullable : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
    Nullable() = default;
    // Implicit, so that an optional of the program's own fills the member as it is.
    Nullable(std::optional<T> value) : std::optional<T>(std::move(value)) {}
};

template <class T>
inline constexpr bool kWrittenWhenAbsent = false;
template <class T>
inline constexpr bool kWrittenWhenAbsent<Nullable<T>> = true;

// What a step that only acts answers: null.
struct Nothing {
    bool operator==(const Nothing&) const = default;
};

struct NoArgs {
    static constexpr auto members() { return std::tuple<>{}; }
    bool operator==(const NoArgs&) const = default;
};

Fault from_page(const Json& json, bool& out);
Fault from_page(const Json& json, std::string& out);
Fault from_page(const Json& json, std::int64_t& out);
Fault from_page(const Json& json, std::size_t& out);
Fault from_page(const Json& json, Nothing& out);
Fault from_page(const Json& json, Json& out);
template <class T>
Fault from_page(const Json& json, std::optional<T>& out);
template <class T>
Fault from_page(const Json& json, std::vector<T>& out);
template <class T>
Fault from_page(const Json& json, Keyed<T>& out);
template <Described T>
Fault from_page(const Json& json, T& out);

Json to_page(bool value);
Json to_page(const std::string& value);
Json to_page(std::int64_t value);
Json to_page(std::size_t value);
Json to_page(Nothing value);
Json to_page(const Json& value);
template <class T>
Json to_page(const std::optional<T>& value);
template <class T>
Json to_page(const std::vector<T>& values);
template <class T>
Json to_page(const Keyed<T>& value);
template <Described T>
Json to_page(const T& value);

// The same as compact JSON text at the end of `out`, as to_page's value would be written, without
// building it: for answers read often.
void write_page(bool value, std::string& out);
void write_page(const std::string& value, std::string& out);
void write_page(std::int64_t value, std::string& out);
void write_page(std::size_t value, std::string& out);
void write_page(Nothing value, std::string& out);
void write_page(const Json& value, std::string& out);
template <class T>
void write_page(const std::optional<T>& value, std::string& out);
template <class T>
void write_page(const Nullable<T>& value, std::string& out);
template <class T>
void write_page(const std::vector<T>& values, std::string& out);
template <class T>
void write_page(const Keyed<T>& value, std::string& out);
template <Described T>
void write_page(const T& value, std::string& out);

// "type must be {expected}, but is {type}" for a value of the wrong kind.
ReadFault wrong_type(std::string_view expected, const Json& json);
// The fault of a member, placed under `key`.
ReadFault under(std::string_view key, ReadFault fault);

template <class T>
Fault from_page(const Json& json, std::optional<T>& out) {
    if (json.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (Fault fault = from_page(json, value)) {
        return fault;
    }
    out = std::move(value);
    return std::nullopt;
}

// The elements share their list's name: the fault is the element's.
template <class T>
Fault from_page(const Json& json, std::vector<T>& out) {
    if (!json.is_array()) {
        return wrong_type("array", json);
    }
    std::vector<T> values;
    values.reserve(json.size());
    for (const Json& element : json) {
        T value{};
        if (Fault fault = from_page(element, value)) {
            return fault;
        }
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return std::nullopt;
}

template <class T>
Fault from_page(const Json& json, Keyed<T>& out) {
    if (!json.is_object()) {
        return wrong_type("object", json);
    }
    Keyed<T> values;
    for (const auto& [key, element] : json.items()) {
        T value{};
        if (Fault fault = from_page(element, value)) {
            return under(key, std::move(*fault));
        }
        values.entries.emplace_back(key, std::move(value));
    }
    out = std::move(values);
    return std::nullopt;
}

// A member the page left out reads as null: only an optional one may be missing.
template <class S, class T>
void read_member(const Json& object, const Member<S, T>& member, S& out, Fault& fault) {
    if (fault) {
        return;
    }
    static const Json absent = nullptr;
    const auto found = object.find(std::string(member.key));
    if (Fault inner = from_page(found == object.end() ? absent : *found, out.*member.field)) {
        fault = under(member.key, std::move(*inner));
    }
}

template <Described T>
Fault from_page(const Json& json, T& out) {
    if (!json.is_object()) {
        return wrong_type("object", json);
    }
    Fault fault;
    std::apply([&](const auto&... member) { (read_member(json, member, out, fault), ...); },
               T::members());
    return fault;
}

template <class T>
Json to_page(const std::optional<T>& value) {
    return value ? to_page(*value) : Json(nullptr);
}

template <class T>
Json to_page(const std::vector<T>& values) {
    Json json = Json::array();
    for (const T& value : values) {
        json.push_back(to_page(value));
    }
    return json;
}

template <class T>
Json to_page(const Keyed<T>& value) {
    Json json = Json::object();
    for (const auto& [key, element] : value.entries) {
        json[key] = to_page(element);
    }
    return json;
}

// An absent optional member is left out, as the page leaves out what it was not given; a nullable
// one is written as null.
template <class S, class T>
void write_member(Json& object, const Member<S, T>& member, const S& value) {
    Json written = to_page(value.*member.field);
    if (kWrittenWhenAbsent<T> || !written.is_null()) {
        object[std::string(member.key)] = std::move(written);
    }
}

template <Described T>
Json to_page(const T& value) {
    Json json = Json::object();
    std::apply([&](const auto&... member) { (write_member(json, member, value), ...); },
               T::members());
    return json;
}

// A key of a member or of a keyed object, and its colon; after a comma unless it is the first.
void write_key(std::string_view key, bool first, std::string& out);

template <class T>
void write_page(const std::optional<T>& value, std::string& out) {
    if (value) {
        write_page(*value, out);
    } else {
        out += "null";
    }
}

template <class T>
void write_page(const Nullable<T>& value, std::string& out) {
    write_page(static_cast<const std::optional<T>&>(value), out);
}

template <class T>
void write_page(const std::vector<T>& values, std::string& out) {
    out += '[';
    for (std::size_t at = 0; at < values.size(); ++at) {
        if (at > 0) {
            out += ',';
        }
        write_page(values[at], out);
    }
    out += ']';
}

template <class T>
void write_page(const Keyed<T>& value, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value.entries) {
        write_key(key, first, out);
        first = false;
        write_page(element, out);
    }
    out += '}';
}

// Left out or written as null as write_member decides.
template <class S, class T>
void write_member_text(const Member<S, T>& member, const S& value, bool& first, std::string& out) {
    const std::size_t start = out.size();
    write_key(member.key, first, out);
    const std::size_t value_at = out.size();
    write_page(value.*member.field, out);
    if (!kWrittenWhenAbsent<T> && out.compare(value_at, std::string::npos, "null") == 0) {
        out.resize(start);
        return;
    }
    first = false;
}

template <Described T>
void write_page(const T& value, std::string& out) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... member) { (write_member_text(member, value, first, out), ...); },
               T::members());
    out += '}';
}

}  // namespace vellumtrack::app::json_walk

// Reading a command's arguments from their JSON text into the struct its declaration names, member
// by member in declaration order; the first member that cannot be read refuses the whole call
// before the body runs. The text is never built into one JSON value: a member of the wrong shape
// is refused before anything of it is kept, and only the members the command reads are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_reader.hpp"
#include "json_walk.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

// "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

// The settings file's own forms, read as the file is.
json_walk::Fault read_argument(const json_walk::Json& json, core::AppSettings& out);
json_walk::Fault read_argument(const json_walk::Json& json, core::ScheduleSettings& out);

template <class T>
json_walk::Fault read_argument(const json_walk::Json& json, T& out) {
    return json_walk::from_page(json, out);
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Types that no JSON array or object can be read into.
template <class T>
inline constexpr bool kIsScalar = false;
template <>
inline constexpr bool kIsScalar<bool> = true;
template <>
inline constexpr bool kIsScalar<std::string> = true;
template <>
inline constexpr bool kIsScalar<std::int64_t> = true;
template <>
inline constexpr bool kIsScalar<std::size_t> = true;
template <class T>
inline constexpr bool kIsScalar<std::optional<T>> = kIsScalar<T>;

// One member's value from its text. A container where a scalar is due is refused as what it is,
// without reading it.
template <class T>
json_walk::Fault read_argument_text(std::string_view text, T& out) {
    if constexpr (kIsScalar<T>) {
        if (text.starts_with('[')) {
            return read_argument(json_walk::Json::array(), out);
        }
        if (text.starts_with('{')) {
            return read_argument(json_walk::Json::object(), out);
        }
    }
    auto value =
        core::read_ordered_json(text, core::kMaxPageJsonDepth, core::RepeatedKeys::LastWins);
    if (!value) {
        return json_walk::ReadFault{{}, std::move(value).error().message};
    }
    return read_argument(*value, out);
}

// A member missing from the payload, or null where it may be absent, reads as absent; a missing
// member that may not be absent names the command and the key.
template <class S, class T>
void read_command_member(std::string_view command, const std::vector<core::JsonMemberText>& payload,
                         const json_walk::Member<S, T>& member, S& out,
                         std::optional<std::string>& fault) {
    if (fault) {
        return;
    }
    const std::optional<std::string_view> text = core::member_text(payload, member.key);
    if constexpr (kIsOptional<T>) {
        if (!text || *text == "null") {
            (out.*member.field).reset();
            return;
        }
    }
    if (!text) {
        fault = invalid_args_text(member.key, command, missing_key_text(command, member.key));
        return;
    }
    if (json_walk::Fault inner = read_argument_text(*text, out.*member.field)) {
        fault = invalid_args_text(member.key, command, inner->text());
    }
}

// From the payload's JSON text, which core::check_json has accepted. A payload that is not a JSON
// object has none of the members. Keys the command does not read are ignored. The error is the
// whole rejection text.
template <class Cmd>
core::Result<typename Cmd::Args, std::string> read_command_args(std::string_view payload_json) {
    const auto payload =
        core::object_member_texts(payload_json).value_or(std::vector<core::JsonMemberText>{});
    typename Cmd::Args args{};
    std::optional<std::string> fault;
    std::apply(
        [&](const auto&... member) {
            (read_command_member(Cmd::name, payload, member, args, fault), ...);
        },
        Cmd::Args::members());
    if (fault) {
        return core::err(std::move(*fault));
    }
    return args;
}

// A command's arguments read into its declared struct, apart from their type on their way from
// the reader to the bound body.
class ReadArgs {
  public:
    virtual ~ReadArgs() = default;
};

template <class Args>
struct ReadArgsOf final : ReadArgs {
    explicit ReadArgsOf(Args read) : args(std::move(read)) {}
    Args args;
};

// Reads the arguments of the declared command `name` as read_command_args does, on whichever
// thread the text is; the body bound to that command takes them. nullptr: no command is declared
// by that name.
core::Result<std::shared_ptr<const ReadArgs>, std::string> read_declared_args(
    std::string_view name, std::string_view payload_json);

}  // namespace vellumtrack::app

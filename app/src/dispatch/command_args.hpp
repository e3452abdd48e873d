// Reading a command's arguments from its JSON payload into the struct its declaration names, member
// by member in declaration order; the first member that cannot be read refuses the whole call
// before the body runs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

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

// A member missing from the payload, or null where it may be absent, reads as absent; a missing
// member that may not be absent names the command and the key.
template <class S, class T>
void read_command_member(std::string_view command, const json_walk::Json& payload,
                         const json_walk::Member<S, T>& member, S& out,
                         std::optional<std::string>& fault) {
    if (fault) {
        return;
    }
    const json_walk::Json* value = nullptr;
    if (payload.is_object()) {
        if (const auto found = payload.find(std::string(member.key)); found != payload.end()) {
            value = &*found;
        }
    }
    if constexpr (kIsOptional<T>) {
        if (value == nullptr || value->is_null()) {
            (out.*member.field).reset();
            return;
        }
    }
    if (value == nullptr) {
        fault = invalid_args_text(member.key, command, missing_key_text(command, member.key));
        return;
    }
    if (json_walk::Fault inner = read_argument(*value, out.*member.field)) {
        fault = invalid_args_text(member.key, command, inner->text());
    }
}

// A payload that is not a JSON object has none of the members. Keys the command does not read are
// ignored. The error is the whole rejection text.
template <class Cmd>
core::Result<typename Cmd::Args, std::string> read_command_args(const json_walk::Json& payload) {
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

}  // namespace vellumtrack::app

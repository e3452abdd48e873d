/*
 * Turns a command's JSON payload into the argument type the command declares, or into an error
 * text. A table made from the command list pairs each name with a reader, and read_declared_args
 * picks the reader by name and returns the arguments behind their common base. The read_argument
 * overloads plug the settings parsers into that reading.
 */
#include "command_args.hpp"

#include <array>

#include "commands.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {

// Adapts a parser that returns a result to the walk's convention, where nullopt means success.
// `out` is assigned after the parse succeeded, so a fault leaves it as it was.
template <class T, class Read>
json_walk::Fault read_settings_form(const json_walk::Json& json, T& out, Read read) {
    auto value = read(json);
    if (!value) {
        return json_walk::ReadFault{{}, std::move(value).error()};
    }
    out = std::move(value).value();
    return std::nullopt;
}

using HeldArgs = core::Result<std::shared_ptr<const ReadArgs>, std::string>;

template <class Cmd>
HeldArgs read_held(std::string_view payload_json) {
    auto args = read_command_args<Cmd>(payload_json);
    if (!args) {
        return core::err(std::move(args).error());
    }
    return std::shared_ptr<const ReadArgs>(
        std::make_shared<const ReadArgsOf<typename Cmd::Args>>(std::move(args).value()));
}

struct ArgsReader {
    std::string_view name;
    HeldArgs (*read)(std::string_view payload_json);
};

// Built at compile time from commands::All, so a command added there gets its reader without a
// change here.
constexpr auto kArgsReaders = std::apply(
    [](auto... command) {
        return std::array<ArgsReader, sizeof...(command)>{
            ArgsReader{decltype(command)::name, &read_held<decltype(command)>}...};
    },
    commands::All{});

}  // namespace

json_walk::Fault read_argument(const json_walk::Json& json, core::AppSettings& out) {
    return read_settings_form(json, out, core::app_settings_from_json);
}

json_walk::Fault read_argument(const json_walk::Json& json, core::ScheduleSettings& out) {
    return read_settings_form(json, out, core::schedule_settings_from_json);
}

HeldArgs read_declared_args(std::string_view name, std::string_view payload_json) {
    for (const ArgsReader& reader : kArgsReaders) {
        if (reader.name == name) {
            return reader.read(payload_json);
        }
    }
    // An unknown name is a success holding a null pointer, not an error; callers must test the
    // pointer before using it.
    return std::shared_ptr<const ReadArgs>();
}

}  // namespace vellumtrack::app

#include "command_args.hpp"

#include <algorithm>
#include <stdexcept>

#include "json_reader.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

namespace {

using Json = nlohmann::ordered_json;

std::string type_error(const Json& value, std::string_view expected) {
    return "invalid type: " + core::describe_json_value(value) + ", expected " +
           std::string(expected);
}

bool is_optional(ArgType type) {
    return type == ArgType::OptionalBoolean || type == ArgType::OptionalText ||
           type == ArgType::OptionalUnsigned;
}

core::Result<CommandArgs::Value, std::string> read_value(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::Text:
        case ArgType::OptionalText:
            if (!value.is_string()) {
                return core::err(type_error(value, "a string"));
            }
            return CommandArgs::Value(value.get<std::string>());
        case ArgType::Boolean:
        case ArgType::OptionalBoolean:
            if (!value.is_boolean()) {
                return core::err(type_error(value, "a boolean"));
            }
            return CommandArgs::Value(value.get<bool>());
        case ArgType::OptionalUnsigned:
            if (value.is_number_unsigned()) {
                return CommandArgs::Value(value.get<std::uint64_t>());
            }
            if (value.is_number_integer()) {
                // A payload built in code may hold a whole number as signed.
                if (const auto number = value.get<std::int64_t>(); number >= 0) {
                    return CommandArgs::Value(static_cast<std::uint64_t>(number));
                }
                return core::err("invalid value: " + core::describe_json_value(value) +
                                 ", expected u64");
            }
            return core::err(type_error(value, "u64"));
        case ArgType::Settings: {
            auto settings = core::app_settings_from_json(value);
            if (!settings) {
                return core::err(std::move(settings).error());
            }
            return CommandArgs::Value(std::move(settings).value());
        }
        case ArgType::Schedule: {
            auto schedule = core::schedule_settings_from_json(value);
            if (!schedule) {
                return core::err(std::move(schedule).error());
            }
            return CommandArgs::Value(std::move(schedule).value());
        }
    }
    return core::err(std::string("unknown argument type"));
}

bool is_record(ArgType type) {
    return type == ArgType::Settings || type == ArgType::Schedule;
}

// One argument's value from its text. A container where a scalar is due is refused as what it
// is, without reading it.
core::Result<CommandArgs::Value, std::string> read_value_text(ArgType type, std::string_view text) {
    const bool container = text.starts_with('[') || text.starts_with('{');
    if (container && !is_record(type)) {
        return read_value(type, text.starts_with('[') ? Json::array() : Json::object());
    }
    auto value =
        core::read_ordered_json(text, core::kMaxPageJsonDepth, core::RepeatedKeys::LastWins);
    if (!value) {
        return core::err(std::move(value).error().message);
    }
    return read_value(type, *value);
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

void CommandArgs::add(std::string_view key, Value value) {
    values_.emplace_back(std::string(key), std::move(value));
}

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
    const auto found = std::find_if(values_.begin(), values_.end(),
                                    [key](const auto& entry) { return entry.first == key; });
    if (found == values_.end()) {
        throw std::out_of_range("the command reads no argument " + std::string(key));
    }
    return found->second;
}

const std::string& CommandArgs::text(std::string_view key) const {
    return std::get<std::string>(at(key));
}

bool CommandArgs::boolean(std::string_view key) const {
    return std::get<bool>(at(key));
}

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
    const Value& value = at(key);
    return std::holds_alternative<std::monostate>(value) ? std::nullopt
                                                         : std::optional(std::get<bool>(value));
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
    const Value& value = at(key);
    return std::holds_alternative<std::monostate>(value)
               ? std::nullopt
               : std::optional(std::get<std::string>(value));
}

std::optional<std::uint64_t> CommandArgs::optional_unsigned(std::string_view key) const {
    const Value& value = at(key);
    return std::holds_alternative<std::monostate>(value)
               ? std::nullopt
               : std::optional(std::get<std::uint64_t>(value));
}

const core::AppSettings& CommandArgs::settings(std::string_view key) const {
    return std::get<core::AppSettings>(at(key));
}

const core::ScheduleSettings& CommandArgs::schedule(std::string_view key) const {
    return std::get<core::ScheduleSettings>(at(key));
}

core::Result<CommandArgs, std::string> read_command_args(const CommandInfo& command,
                                                         const Json& payload) {
    return read_command_args_json(command,
                                  payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

core::Result<CommandArgs, std::string> read_command_args_json(const CommandInfo& command,
                                                              std::string_view payload_json) {
    const auto members =
        core::object_member_texts(payload_json).value_or(std::vector<core::JsonMemberText>{});
    CommandArgs args;
    for (const ArgumentInfo& arg : command.args) {
        const std::optional<std::string_view> text = core::member_text(members, arg.key);
        if (is_optional(arg.type) && (!text || *text == "null")) {
            args.add(arg.key, std::monostate{});
            continue;
        }
        if (!text) {
            return core::err(
                invalid_args_text(arg.key, command.name, missing_key_text(command.name, arg.key)));
        }
        auto read = read_value_text(arg.type, *text);
        if (!read) {
            return core::err(invalid_args_text(arg.key, command.name, read.error()));
        }
        args.add(arg.key, std::move(read).value());
    }
    return args;
}

}  // namespace vellumtrack::app

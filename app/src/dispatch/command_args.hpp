// Reading a command's arguments from its JSON payload, key by key in the table's order; the first
// argument that cannot be read refuses the whole call.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_table.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

// "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

// The arguments a command has read. Asking for a key the command does not read, or with another
// type than the table's, is a programming error and throws.
class CommandArgs {
  public:
    // std::monostate: an optional argument that is absent (missing or null).
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, core::AppSettings,
                               core::ScheduleSettings>;

    void add(std::string_view key, Value value);

    const std::string& text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
    const core::AppSettings& settings(std::string_view key) const;
    const core::ScheduleSettings& schedule(std::string_view key) const;

  private:
    const Value& at(std::string_view key) const;

    std::vector<std::pair<std::string, Value>> values_;
};

// A payload that is not a JSON object has none of the keys. Keys the command does not read are
// ignored. The error is the whole rejection text.
core::Result<CommandArgs, std::string> read_command_args(const CommandInfo& command,
                                                         const nlohmann::ordered_json& payload);

// The same from the payload's JSON text, which core::check_json has accepted, without building
// it: an argument of the wrong shape is refused before anything of it is kept, and only the
// values the command reads are read.
core::Result<CommandArgs, std::string> read_command_args_json(const CommandInfo& command,
                                                              std::string_view payload_json);

}  // namespace vellumtrack::app

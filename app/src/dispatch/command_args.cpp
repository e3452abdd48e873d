#include "command_args.hpp"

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

template <class T, class Read>
json_walk::Fault read_settings_form(const json_walk::Json& json, T& out, Read read) {
    auto value = read(json);
    if (!value) {
        return json_walk::ReadFault{{}, std::move(value).error()};
    }
    out = std::move(value).value();
    return std::nullopt;
}

}  // namespace

json_walk::Fault read_argument(const json_walk::Json& json, core::AppSettings& out) {
    return read_settings_form(json, out, core::app_settings_from_json);
}

json_walk::Fault read_argument(const json_walk::Json& json, core::ScheduleSettings& out) {
    return read_settings_form(json, out, core::schedule_settings_from_json);
}

}  // namespace vellumtrack::app

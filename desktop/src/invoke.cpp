/*
 * Builds the fixed texts for commands that fail and delivers one answer per command call. The
 * state of a call sits in a Shared block held by shared_ptr; resolve and reject turn a JSON value
 * into text and hand it to resolve_json and reject_json, which claim an atomic flag before they
 * touch the sink. If the block dies with the flag unclaimed, its destructor sends a failure
 * itself.
 */
#include "desktop/invoke.hpp"

#include <cstdio>
#include <mutex>

namespace vellumtrack::desktop {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string too_long_refusal_text() {
    return "message refused: longer than " + std::to_string(kMaxPageMessageBytes) + " bytes";
}

std::string in_flight_refusal_text() {
    return "message refused: more than " + std::to_string(kMaxInFlightMessageBytes) +
           " bytes of this window's messages are in flight";
}

namespace detail {
// Scalars carry their value and containers only their kind: 3 gives "integer `3`", an array gives
// "sequence". Strings have no backticks, as dump already puts quotes round them.
std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + value.dump();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}
}  // namespace detail

namespace {
// The replace handler turns invalid UTF-8 into U+FFFD, where the default one throws. The Shared
// destructor relies on this, since an exception leaving a destructor ends the program.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

struct Responder::Shared {
    std::string command;
    std::unique_ptr<detail::ReplySink> sink;
    // Claimed with exchange, so of several racing callers exactly one sees false and may use the
    // sink.
    std::atomic<bool> answered{false};

    ~Shared() {
        // Every call gets an answer, even when its handler lost the responder.
        if (!answered.exchange(true) && sink) {
            sink->finish(false, json_text("command " + command + " ended without an answer"));
        }
    }
};

Responder::Responder(std::string command, std::unique_ptr<detail::ReplySink> sink)
    : shared_(std::make_shared<Shared>()) {
    shared_->command = std::move(command);
    shared_->sink = std::move(sink);
}

bool Responder::resolve(nlohmann::json value) const {
    return resolve_json(json_text(value));
}

bool Responder::reject(nlohmann::json value) const {
    return reject_json(json_text(value));
}

bool Responder::resolve_json(std::string value_json) const {
    // The null test must come first, as the flag lives in the block. A late second answer returns
    // false and its value is dropped.
    if (!shared_ || shared_->answered.exchange(true)) {
        return false;
    }
    shared_->sink->finish(true, std::move(value_json));
    return true;
}

bool Responder::reject_json(std::string value_json) const {
    if (!shared_ || shared_->answered.exchange(true)) {
        return false;
    }
    shared_->sink->finish(false, std::move(value_json));
    return true;
}

// The flag is set before finish runs, so true means an answer was claimed, not that the sink is
// done with it.
bool Responder::answered() const {
    return shared_ && shared_->answered.load();
}

}  // namespace vellumtrack::desktop

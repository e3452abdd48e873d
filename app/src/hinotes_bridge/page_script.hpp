// Building the scripts that the native side evaluates in the HiNotes page. Values travel only as
// JSON data (string literals, a contract call's arguments), so no label, name or address a page
// shows can turn into code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vellumtrack::app {

inline constexpr std::string_view kBridgeTitlePrefix = "VELLUMTRACK_BRIDGE ";
inline constexpr std::string_view kProbeTitlePrefix = "VELLUMTRACK_PROBE ";

// A double-quoted JSON string literal, valid as a script string literal too: quotes, backslashes
// and every line terminator (U+2028 and U+2029 included) are escaped; bytes that are not UTF-8
// become U+FFFD.
std::string js_string_literal(std::string_view text);

// The script body that runs the contract's operation `operation` with `args` and answers its value.
// Both travel as data: the name as a string literal, the arguments as JSON written in ASCII alone,
// so that no name or text inside them can end its literal and become code.
std::string contract_call_script(std::string_view operation, const nlohmann::ordered_json& args);

// A wrapper (bridge or probe) with every "__REPLY_TRANSPORT__" set to `transport`, the one script
// (reply-transport.js, an expression) through which both post their reply. Done once, when the
// embedded scripts are read.
std::string with_reply_transport(std::string_view wrapper, std::string_view transport);

// The bridge wrapper with every "__REQUEST_ID__" set to `request_id`, every
// "__BRIDGE_TITLE_PREFIX__" to the bridge's title prefix, and then every "__BODY__" to `body`;
// placeholders inside the body stay as they are.
std::string bridge_script(std::string_view wrapper, std::uint64_t request_id,
                          std::string_view body);

// The probe wrapper with every "__PROBE_TITLE_PREFIX__" set to the probe's title prefix.
std::string probe_script(std::string_view wrapper);

// `script` (a classic script) made to run only in a page of `origin` ("scheme://host[:port]", as
// normalize_hinotes_origin gives it): any other page the window shows never gets it.
std::string script_for_origin(std::string_view origin, std::string_view script);

}  // namespace vellumtrack::app

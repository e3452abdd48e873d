// What the user reads when a page of the HiNotes site did not come: what happened and what to do,
// in Japanese. The engine's own text of a network error is for the log only.
#pragma once

#include <string>
#include <string_view>

namespace vellumtrack::app {

// "HTTPステータス 503（…）。しばらくしてから再試行してください" for a server that answered with
// an error status.
std::string server_error_text(int http_status);

// The text for a page the engine could not fetch at all; `engine_error` goes to the log line.
std::string network_error_text(std::string_view engine_error);

}  // namespace vellumtrack::app

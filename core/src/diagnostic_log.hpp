// The log line on standard error: where a library's or the system's own text goes, since what
// the user reads says the failure in Japanese instead.
#pragma once

#include <string>
#include <string_view>

namespace vellumtrack::core {

// "[{tag}] {text}", one line: line breaks in the text, which often quotes outside text, are
// written as "\n" and "\r".
void log_diagnostic(std::string_view tag, std::string_view text);

// The text with its line breaks written as "\n" and "\r".
std::string one_line(std::string_view text);

}  // namespace vellumtrack::core

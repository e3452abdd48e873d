#include "diagnostic_log.hpp"

#include <iostream>
#include <string>

namespace vellumtrack::core {

void log_diagnostic(std::string_view tag, std::string_view text) {
    std::string line = "[" + std::string(tag) + "] ";
    line.reserve(line.size() + text.size() + 1);
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    // One write, so that lines of two threads do not mix.
    std::cerr << line + "\n" << std::flush;
}

}  // namespace vellumtrack::core

#include "diagnostic_log.hpp"

#include <iostream>
#include <string>

namespace vellumtrack::core {

std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    return line;
}

void log_diagnostic(std::string_view tag, std::string_view text) {
    // One write, so that lines of two threads do not mix.
    std::cerr << "[" + std::string(tag) + "] " + one_line(text) + "\n" << std::flush;
}

}  // namespace vellumtrack::core

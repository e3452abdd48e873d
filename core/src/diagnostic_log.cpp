#include "diagnostic_log.hpp"

#include <iostream>
#include <string>

namespace vellumtrack::core {

void log_diagnostic(std::string_view tag, std::string_view text) {
    // One write, so that lines of two threads do not mix.
    std::cerr << "[" + std::string(tag) + "] " + std::string(text) + "\n" << std::flush;
}

}  // namespace vellumtrack::core

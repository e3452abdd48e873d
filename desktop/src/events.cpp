/*
 * Accepts a non-empty event name made of letters and digits as isalnum sees them, and -, /, : or
 * _.
 */
#include "desktop/events.hpp"

#include <algorithm>
#include <cctype>

namespace vellumtrack::desktop {

bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace vellumtrack::desktop

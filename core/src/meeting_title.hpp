// The meeting title of a note: its title without one leading date (Japanese or Korean, numeric
// or English form), the separators and a short parenthesised day name behind it.
#pragma once

#include <string>
#include <string_view>

namespace vellumtrack::core {

// Answers the trimmed title unchanged when no date is found or nothing would remain.
std::string clean_meeting_title(std::string_view title);

}  // namespace vellumtrack::core

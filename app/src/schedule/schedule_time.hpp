// The daily schedule's "HH:MM" read as a time of day and as today's instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "daily_task.hpp"

namespace vellumtrack::app {

// Hour and minute around the first ":", each an unsigned decimal with an optional leading "+";
// leading zeros and single digits are fine ("7:5"). None for anything else or out of range.
std::optional<platform::DailyTime> parse_daily_time(std::string_view text);

// The time on the local date of `now`, at second 0, in Unix milliseconds. None when the text does
// not read, or when a clock change skips that local time or makes it occur twice.
std::optional<std::int64_t> parse_schedule_time(std::chrono::system_clock::time_point now,
                                                std::string_view text);

}  // namespace vellumtrack::app

/*
 * Turns a typed time into a time of day, and that into an instant on the local date of a given
 * clock reading. The text is split and range-checked first, then the wall time is mapped back to
 * UTC by trying the zone's nearby offsets. The mapping counts only when exactly one instant fits.
 */
#include "schedule_time.hpp"

#include <ctime>
#include <limits>
#include <set>

namespace vellumtrack::app {

namespace {

// A lone "+", a sign after it, or a space gives none. The 64-bit value is checked after each
// digit, so it cannot overflow before it is refused.
std::optional<std::uint32_t> read_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The daylight-saving flag and offset are left out: the caller's `wall` still carries those of
// `now`, which may differ at the set hour.
bool same_wall_time(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Every instant whose local time is `wall`: for each UTC offset in force within a day of it, the
// instant that offset would give is kept when the zone really shows `wall` there.
std::set<std::time_t> instants_of(const std::tm& wall) {
    std::tm as_utc = wall;
    // Reads the wall time as if it were UTC, on a copy because timegm may rewrite its argument. At
    // offset +9 h, 09:00 then becomes 00:00 UTC.
    const std::time_t naive = ::timegm(&as_utc);
    std::set<long> offsets;
    for (int hours = -27; hours <= 27; ++hours) {
        const std::time_t probe = naive + static_cast<std::time_t>(hours) * 3600;
        std::tm local{};
        if (::localtime_r(&probe, &local) != nullptr) {
            offsets.insert(local.tm_gmtoff);
        }
    }
    std::set<std::time_t> instants;
    for (const long offset : offsets) {
        const std::time_t candidate = naive - offset;
        std::tm local{};
        // When clocks jump from 02:00 to 03:00, 02:30 matches under neither offset and the set
        // stays empty; when they fall back, a repeated 01:30 matches under both.
        if (::localtime_r(&candidate, &local) != nullptr && local.tm_gmtoff == offset &&
            same_wall_time(local, wall)) {
            instants.insert(candidate);
        }
    }
    return instants;
}

}  // namespace

std::optional<platform::DailyTime> parse_daily_time(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = read_unsigned(text.substr(0, colon));
    // "12:" leaves an empty minute and "7:5:3" a minute with a colon in it; both are refused.
    const auto minute = read_unsigned(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return platform::DailyTime{*hour, *minute};
}

std::optional<std::int64_t> parse_schedule_time(std::chrono::system_clock::time_point now,
                                                std::string_view text) {
    const auto time = parse_daily_time(text);
    if (!time) {
        return std::nullopt;
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm wall{};
    if (::localtime_r(&seconds, &wall) == nullptr) {
        return std::nullopt;
    }
    wall.tm_hour = static_cast<int>(time->hour);
    wall.tm_min = static_cast<int>(time->minute);
    wall.tm_sec = 0;
    const std::set<std::time_t> instants = instants_of(wall);
    if (instants.size() != 1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*instants.begin()) * 1000;
}

}  // namespace vellumtrack::app

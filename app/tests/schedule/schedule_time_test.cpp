/*
 * Checks that a clock text becomes the UTC milliseconds of that time on the local date of a given
 * moment, or nullopt when it names no single moment. The zone is set with ScopedTimeZone before
 * asking, because both the date and the offset come from it. Expected values are in UTC, so
 * outside UTC0 they differ from the text.
 */
#include "schedule_time.hpp"

#include <gtest/gtest.h>

#include "time_zone.hpp"

namespace vellumtrack::app {
namespace {

using testing::instant;
using testing::ScopedTimeZone;
using testing::utc_ms;

TEST(ParseScheduleTime, ReadsTodayAtTheTimeInManySpellings) {
    ScopedTimeZone zone("UTC0");
    const auto now = instant(utc_ms(2024, 5, 10, 15, 42, 17));
    for (const char* text : {"07:30", "7:30", "+7:30", "07:+30", "007:030", "7:0030"}) {
        EXPECT_EQ(parse_schedule_time(now, text), utc_ms(2024, 5, 10, 7, 30)) << text;
    }
    EXPECT_EQ(parse_schedule_time(now, "23:59"), utc_ms(2024, 5, 10, 23, 59));
    EXPECT_EQ(parse_schedule_time(now, "0:0"), utc_ms(2024, 5, 10, 0, 0));
    EXPECT_EQ(parse_daily_time("7:5"), (platform::DailyTime{7, 5}));
}

TEST(ParseScheduleTime, RefusesWhatIsNoTimeOfDay) {
    ScopedTimeZone zone("UTC0");
    const auto now = instant(utc_ms(2024, 5, 10, 15, 0));
    // 4294967296 is 2^32, which cut to 32 bits would read as hour 0; the longer number does not
    // even fit 64 bits.
    for (const char* text : {"24:00", "12:60", "-1:30", "12:-5", "12:30:00", ":30", "12:", "1230",
                             "", " 07:30", "07:30 ", "+:30", "++7:30", "07.30", "１２:３０",
                             "4294967296:00", "99999999999999999999:00"}) {
        EXPECT_EQ(parse_schedule_time(now, text), std::nullopt) << text;
    }
}

TEST(ParseScheduleTime, UsesTheLocalDateAndZone) {
    ScopedTimeZone zone("JST-9");
    // 23:30 UTC on 10 May is already 11 May in Tokyo.
    EXPECT_EQ(parse_schedule_time(instant(utc_ms(2024, 5, 10, 23, 30)), "07:30"),
              utc_ms(2024, 5, 10, 22, 30));
}

TEST(ParseScheduleTime, ATimeThatAClockChangeSkipsOrRepeatsGivesNoTime) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto spring = instant(utc_ms(2024, 3, 31, 12, 0));
    // Clocks jump from 02:00 CET to 03:00 CEST, so 02:30 never comes; 01:30 is at UTC+1 and 03:30
    // at UTC+2.
    EXPECT_EQ(parse_schedule_time(spring, "02:30"), std::nullopt);
    EXPECT_EQ(parse_schedule_time(spring, "01:30"), utc_ms(2024, 3, 31, 0, 30));
    EXPECT_EQ(parse_schedule_time(spring, "03:30"), utc_ms(2024, 3, 31, 1, 30));
    const auto autumn = instant(utc_ms(2024, 10, 27, 12, 0));
    // 03:00 CEST falls back to 02:00 CET, so 02:30 comes twice, while 03:30 is past the change, at
    // UTC+1.
    EXPECT_EQ(parse_schedule_time(autumn, "02:30"), std::nullopt);
    EXPECT_EQ(parse_schedule_time(autumn, "03:30"), utc_ms(2024, 10, 27, 2, 30));
}

}  // namespace
}  // namespace vellumtrack::app

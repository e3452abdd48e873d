/*
 * Runs one table of titles through clean_meeting_title, each row pairing an input with the exact
 * text expected back. The rows are grouped by date form, then by what may stand behind the date,
 * then by trimming at both ends. Rows that expect a date-like text back unchanged are the guards
 * against removing too much.
 */
#include "meeting_title.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::core {
namespace {

TEST(MeetingTitle, RemovesOneLeadingDate) {
    struct Case {
        const char* title;
        const char* cleaned;
    };
    // Shape decides, not the calendar: 99999年123月456日 counts as a date, while 2024-03.15 does not
    // because its two separators differ. A date with nothing behind it stays, as removing it would
    // leave no title. "Dec 12 202 x" loses just "Dec 12", since 202 is not a four-digit year.
    // Parentheses must be of one width to go with the date.
    const Case cases[] = {
        // Japanese and Korean forms
        {"2024年3月15日（金） 定例会議", "定例会議"},
        {"2024年 3月\u300015日 定例会議", "定例会議"},
        {"3月15日 定例会議", "定例会議"},
        {"2024년 3월 15일 주간 회의", "주간 회의"},
        {"12月3日", "12月3日"},
        {"3月15日_定例", "_定例"},
        {"2024年度 予算会議", "2024年度 予算会議"},
        {"3 月15日 定例", "3 月15日 定例"},
        {"3月15 日 定例", "3月15 日 定例"},
        {"99999年123月456日 x", "x"},
        // numeric form
        {"2024-03-15 定例会議", "定例会議"},
        {"15/3/2024 定例会議", "定例会議"},
        {"2024-3-15", "2024-3-15"},
        {"24-03-15 定例", "24-03-15 定例"},
        {"2024-03.15 定例", "2024-03.15 定例"},
        {"2024.03.15.01 定例", "2024.03.15.01 定例"},
        {"2024-1-1x", "x"},
        {"2024-2024-1 x", "2024-2024-1 x"},
        {"123-1-2024 x", "123-1-2024 x"},
        // English form
        {"March 15, 2024 Team sync", "Team sync"},
        {"15th March 2024 - Review", "Review"},
        {"Mar 3 (Mon) Standup", "Standup"},
        {"May the fourth", "May the fourth"},
        {"Marches 3 x", "Marches 3 x"},
        {"sept 31ST x", "x"},
        {"3rdx March x", "3rdx March x"},
        {"Dec 123 x", "Dec 123 x"},
        {"Dec 12 202 x", "202 x"},
        // day names in parentheses
        {"3月15日 (水曜日) 定例", "定例"},
        {"3月15日 (Wednesday) 定例", "(Wednesday) 定例"},
        {"3月15日 () 定例", "() 定例"},
        {"3月15日 (2024) 定例", "定例"},
        {"3月15日 (金） 定例", "(金） 定例"},
        {"3月15日 (金 定例", "(金 定例"},
        // separators behind the date
        {"2024-03-15｜定例", "定例"},
        {"2024-03-15 ・ 定例", "定例"},
        {"2024-03-15〜定例", "定例"},
        {"2024-03-15 – 定例", "定例"},
        {"2024-03-15—定例", "定例"},
        {"2024-03-15、定例", "定例"},
        {"2024-03-15：定例", "定例"},
        {"2024-03-15，定例", "定例"},
        {"2024-03-15 ~ 定例", "定例"},
        {"2024-03-15 | 定例", "定例"},
        // trimming
        {"  \u3000定例会議\t", "定例会議"},
        {" 2024-03-15 定例 ", "定例"},
        {"", ""},
        {"\u3000 ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_meeting_title(c.title), c.cleaned) << c.title;
    }
}

}  // namespace
}  // namespace vellumtrack::core

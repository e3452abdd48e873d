/*
 * Strips one leading date from a title and returns what follows it. The trimmed title is decoded
 * into a Scanner, whose positions count code points, and three matchers try to read a date from
 * position 0, each answering the position just behind it or nothing. From there separators and a
 * short bracketed part are skipped, and the final position is turned back into a byte offset to
 * cut the original text. Matching looks at shape alone: month and day numbers are not
 * range-checked.
 */
#include "meeting_title.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "text.hpp"

namespace vellumtrack::core {

namespace {

bool is_space(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == 0x3000;
}

// Includes every character of is_space, so a mixed run such as " - " is passed in one skip.
bool is_separator(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0D:
        case 0x20:
        case U',':
        case U'-':
        case U'.':
        case U'/':
        case U':':
        case U'~':
        case U'|':
        case 0x2013:
        case 0x2014:
        case 0x3000:
        case 0x3001:
        case 0x301C:
        case 0x30FB:
        case 0xFF0C:
        case 0xFF1A:
        case 0xFF5C:
            return true;
        default:
            return false;
    }
}

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// Lower case, because month_word_end lowers the title's letters before comparing; a word added
// here in capitals would not match.
constexpr std::array<std::u32string_view, 24> kMonthWords = {
    U"jan",     U"feb",     U"mar",      U"apr",      U"may",      U"jun",
    U"jul",     U"aug",     U"sep",      U"oct",      U"nov",      U"dec",
    U"june",    U"july",    U"sept",     U"march",    U"april",    U"august",
    U"january", U"october", U"february", U"november", U"december", U"september"};

// The title as code points, with a scanner over positions in it.
class Scanner {
  public:
    // Decoding moves `pos` past each character. `offsets_` gets one entry more than `chars_`, the
    // text's length, so byte_offset(size()) is valid and means the end.
    explicit Scanner(std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();) {
            offsets_.push_back(pos);
            chars_.push_back(decode_utf8_at(text, pos));
        }
        offsets_.push_back(text.size());
    }

    std::size_t size() const { return chars_.size(); }
    std::size_t byte_offset(std::size_t at) const { return offsets_[at]; }
    bool is(std::size_t at, char32_t c) const { return at < size() && chars_[at] == c; }
    bool is_any(std::size_t at, std::u32string_view set) const {
        return at < size() && set.find(chars_[at]) != std::u32string_view::npos;
    }
    std::optional<char32_t> at(std::size_t pos) const {
        return pos < size() ? std::optional<char32_t>(chars_[pos]) : std::nullopt;
    }

    // Answers the first position at or after `pos` that fails `pred`, or size(). An unchanged
    // `pos` means nothing matched, which callers use to detect an empty run.
    template <class Pred>
    std::size_t skip(std::size_t pos, Pred pred) const {
        while (pos < size() && pred(chars_[pos])) {
            ++pos;
        }
        return pos;
    }
    std::size_t digit_run_end(std::size_t pos) const { return skip(pos, is_digit); }
    std::size_t skip_spaces(std::size_t pos) const { return skip(pos, is_space); }
    std::size_t skip_separators(std::size_t pos) const { return skip(pos, is_separator); }

    // End of a month word that is the whole letter run at `pos`.
    std::optional<std::size_t> month_word_end(std::size_t pos) const {
        // Takes the whole letter run first, so "Marketing" is not read as "Mar". With no letter at
        // `pos` the word is empty and is not in the table.
        const std::size_t end = skip(pos, is_ascii_letter);
        std::u32string word;
        for (std::size_t i = pos; i < end; ++i) {
            word.push_back(ascii_lower(chars_[i]));
        }
        if (std::find(kMonthWords.begin(), kMonthWords.end(), word) == kMonthWords.end()) {
            return std::nullopt;
        }
        return end;
    }

    // End of an English day: one or two digits, with an ordinal suffix when one follows.
    std::optional<std::size_t> english_day_end(std::size_t pos) const {
        const std::size_t digits_end = digit_run_end(pos);
        const std::size_t digits = digits_end - pos;
        // Three or more digits are refused, so in "March 2024" the year is not taken for a day.
        if (digits < 1 || digits > 2) {
            return std::nullopt;
        }
        const std::size_t letters_end = skip(digits_end, is_ascii_letter);
        // The suffix must be the whole letter run: "3rd" ends behind the "d", while "3rdx" ends
        // behind the "3".
        if (letters_end - digits_end == 2) {
            const char32_t a = ascii_lower(chars_[digits_end]);
            const char32_t b = ascii_lower(chars_[digits_end + 1]);
            if ((a == U's' && b == U't') || (a == U'n' && b == U'd') || (a == U'r' && b == U'd') ||
                (a == U't' && b == U'h')) {
                return letters_end;
            }
        }
        return digits_end;
    }

  private:
    std::vector<char32_t> chars_;
    std::vector<std::size_t> offsets_;
};

constexpr std::u32string_view kYearMarks = U"年년";
constexpr std::u32string_view kMonthMarks = U"月월";
constexpr std::u32string_view kDayMarks = U"日일";

std::optional<std::size_t> japanese_date_end(const Scanner& s) {
    std::size_t p = 0;
    const std::size_t year_end = s.digit_run_end(0);
    // The year is optional. Without a year mark `p` stays 0 and the same digits are read again as
    // the month, as in "3月5日". In "2024年3月5日" the year ends at 4, the month starts at 5, the day
    // at 7, and the answer is 9.
    if (year_end > 0 && s.is_any(year_end, kYearMarks)) {
        p = s.skip_spaces(year_end + 1);
    }
    const std::size_t month_end = s.digit_run_end(p);
    if (month_end == p || !s.is_any(month_end, kMonthMarks)) {
        return std::nullopt;
    }
    const std::size_t day_start = s.skip_spaces(month_end + 1);
    const std::size_t day_end = s.digit_run_end(day_start);
    if (day_end == day_start || !s.is_any(day_end, kDayMarks)) {
        return std::nullopt;
    }
    return day_end + 1;
}

std::optional<std::size_t> numeric_date_end(const Scanner& s) {
    auto group_ok = [](std::size_t length) { return length == 1 || length == 2 || length == 4; };
    const std::size_t a_end = s.digit_run_end(0);
    const auto separator = s.at(a_end);
    if (!separator || (*separator != U'-' && *separator != U'.' && *separator != U'/')) {
        return std::nullopt;
    }
    const std::size_t b_end = s.digit_run_end(a_end + 1);
    // Both separators must be the same character, so "2024-03/05" is no date.
    if (!s.is(b_end, *separator)) {
        return std::nullopt;
    }
    const std::size_t c_end = s.digit_run_end(b_end + 1);
    // Exactly one group must have four digits, the year at whichever place: "2024-03-05" gives 4,
    // 2, 2 and "5/3/2024" gives 1, 1, 4, but "24-03-05" is refused. An empty group has length 0
    // and fails too. Another separator right behind, as in "2024-03-05-1", marks a longer number
    // and is refused.
    const std::array<std::size_t, 3> lengths = {a_end, b_end - a_end - 1, c_end - b_end - 1};
    if (!std::all_of(lengths.begin(), lengths.end(), group_ok) ||
        std::count(lengths.begin(), lengths.end(), 4u) != 1 || s.is(c_end, *separator)) {
        return std::nullopt;
    }
    return c_end;
}

std::optional<std::size_t> english_date_end(const Scanner& s) {
    std::optional<std::size_t> end;
    // Month first ("March 5"), then day first ("5th March"); spaces between the two may be
    // missing.
    if (const auto month_end = s.month_word_end(0)) {
        end = s.english_day_end(s.skip_spaces(*month_end));
    }
    if (!end) {
        if (const auto day_end = s.english_day_end(0)) {
            end = s.month_word_end(s.skip_spaces(*day_end));
        }
    }
    if (!end) {
        return std::nullopt;
    }
    std::size_t pos = s.skip_spaces(*end);
    if (s.is(pos, U',')) {
        pos = s.skip_spaces(pos + 1);
    }
    // A year counts when it has exactly four digits: "March 5, 2024" ends at 13. Otherwise the
    // date ends behind the day or month, and the comma and digits stay for the caller.
    if (s.digit_run_end(pos) - pos == 4) {
        return s.digit_run_end(pos);
    }
    return end;
}

}  // namespace

std::string clean_meeting_title(std::string_view title) {
    const std::string_view trimmed = trim_unicode(title);
    const Scanner s(trimmed);

    // At most one form can match, since the first digit run must be followed by a year or month
    // mark, by one of - . /, or by an English month, so the order of the tries does not change the
    // answer.
    std::optional<std::size_t> date_end = japanese_date_end(s);
    if (!date_end) {
        date_end = numeric_date_end(s);
    }
    if (!date_end) {
        date_end = english_date_end(s);
    }
    if (!date_end) {
        return std::string(trimmed);
    }

    std::size_t pos = s.skip_separators(*date_end);
    const auto opener = s.at(pos);
    // An empty optional equals neither bracket, so a title that ends here skips this block. The
    // closer must have the same width as the opener.
    if (opener == U'(' || opener == U'（') {
        const char32_t closer = *opener == U'(' ? U')' : U'）';
        std::size_t close = pos + 1;
        while (close < s.size() && !s.is(close, closer)) {
            ++close;
        }
        const std::size_t inside = close - pos - 1;
        // One to four characters covers "(Tue)" or "（火）"; a longer part such as "(Review)", an
        // empty pair or an unclosed bracket stays in the title.
        if (close < s.size() && inside >= 1 && inside <= 4) {
            pos = close + 1;
        }
    }
    pos = s.skip_separators(pos);

    // For "2024年3月5日（火）定例" `pos` is 12 but the byte offset is 24, so the two must not be mixed.
    const std::string_view rest = trim_unicode(trimmed.substr(s.byte_offset(pos)));
    return std::string(rest.empty() ? trimmed : rest);
}

}  // namespace vellumtrack::core

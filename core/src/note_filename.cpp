/*
 * Turns a run's stamp, a note's label and its title into placeholder values, and a template with
 * those values into a file-name stem. build_file_name_values prepares the values, render_file_name
 * substitutes them and passes the whole result to sanitize_file_name, so characters from the
 * template and from the values are treated alike. find_unknown_placeholders checks a template
 * separately and changes nothing.
 */
#include "note_filename.hpp"

#include <algorithm>
#include <array>

#include "meeting_title.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace {

// Must list each placeholder render_file_name fills; one left out would be reported as unknown.
constexpr std::array<std::string_view, 4> kPlaceholders = {
    kRunDatePlaceholder, kRunDatetimePlaceholder, kMeetingDatePlaceholder,
    kMeetingTitlePlaceholder};

constexpr std::array<std::string_view, 24> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_forbidden(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            return c < 0x20;
    }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

FileNameValues build_file_name_values(std::string_view run_stamp, std::string_view note_label,
                                      std::string_view title) {
    FileNameValues values;
    // Byte 8 must not be a UTF-8 continuation byte (10xxxxxx), or the cut would split a character;
    // the whole stamp is then used, as it is when shorter than 8. "20240305-143000" has '-' there
    // and gives "20240305".
    const bool cut_at_boundary =
        run_stamp.size() >= 8 &&
        (run_stamp.size() == 8 || (static_cast<unsigned char>(run_stamp[8]) & 0xC0u) != 0x80u);
    values.run_date = std::string(cut_at_boundary ? run_stamp.substr(0, 8) : run_stamp);
    values.run_datetime = std::string(run_stamp);
    // Reads `run_date` as the fallback, so that field must be filled before this line.
    values.meeting_date = meeting_date_from_label(note_label).value_or(values.run_date);
    values.meeting_title = clean_meeting_title(title);
    return values;
}

// No calendar check is made, and a longer digit run is cut: "202403051430" gives "20240305".
std::optional<std::string> meeting_date_from_label(std::string_view label) {
    // Digits are single bytes, so eight leading digit characters are the first eight bytes.
    if (label.size() < 8 || !std::all_of(label.begin(), label.begin() + 8,
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string(label.substr(0, 8));
}

std::string render_file_name(std::string_view file_name_template, const FileNameValues& values) {
    // The closing braces keep this pass from touching the date-time placeholder, whose name starts
    // with the same characters. The title goes in last, so the other placeholders' text inside a
    // title is not filled in.
    std::string name = replace_all(file_name_template, kRunDatePlaceholder, values.run_date);
    name = replace_all(name, kRunDatetimePlaceholder, values.run_datetime);
    name = replace_all(name, kMeetingDatePlaceholder, values.meeting_date);
    name = replace_all(name, kMeetingTitlePlaceholder, values.meeting_title);
    return sanitize_file_name(name);
}

std::vector<std::string> find_unknown_placeholders(std::string_view file_name_template) {
    std::vector<std::string> unknown;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = file_name_template.find("{{", pos);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = file_name_template.find("}}", open);
        if (close == std::string_view::npos) {
            break;
        }
        // The token keeps its braces and is compared exactly, so added spaces inside them make it
        // unknown. An opening pair that is never closed ends the scan unreported.
        const std::string_view token = file_name_template.substr(open, close + 2 - open);
        const bool known =
            std::find(kPlaceholders.begin(), kPlaceholders.end(), token) != kPlaceholders.end();
        if (!known && std::find(unknown.begin(), unknown.end(), token) == unknown.end()) {
            unknown.emplace_back(token);
        }
        pos = close + 2;
    }
    return unknown;
}

std::string sanitize_file_name(std::string_view name) {
    const std::string valid = utf8_lossy(name);
    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8_at(valid, pos);
        if (is_forbidden(c)) {
            replaced.push_back('_');
        } else {
            // Copies the character's original bytes, from `start` to where decoding moved `pos`.
            replaced.append(valid, start, pos - start);
        }
    }

    std::string_view text = trim_unicode(replaced);
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    text = trim_unicode(text);

    // `end` is a byte position moved one character per round. The byte limit is still needed
    // afterwards: 80 characters of three bytes each are 240 bytes, over 227.
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < kMaxStemChars; ++count) {
        decode_utf8_at(text, end);
    }
    text = utf8_prefix_within(text.substr(0, end), kMaxStemBytes);

    std::string result = text.empty() ? std::string("untitled") : std::string(text);
    // Checked after trimming, since "con." turns into a reserved name only once its dot is gone;
    // it becomes "con_". The added byte cannot break the length limits, as the listed names have
    // at most four characters.
    for (std::string_view reserved : kReservedNames) {
        if (equals_ignoring_ascii_case(result, reserved)) {
            result.push_back('_');
            break;
        }
    }
    return result;
}

}  // namespace vellumtrack::core

// Output file names: the values of the four file-name placeholders, rendering a template into a
// safe file-name stem, and spotting placeholders a template must not use. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtrack::core {

inline constexpr std::string_view kRunDatePlaceholder = "{{実行日}}";
inline constexpr std::string_view kRunDatetimePlaceholder = "{{実行日時}}";
inline constexpr std::string_view kMeetingDatePlaceholder = "{{会議日}}";
inline constexpr std::string_view kMeetingTitlePlaceholder = "{{会議タイトル}}";

// Longest stem in characters, and in bytes: room is left for a numbering suffix " (n)" and the
// temporary extension, so that every name a write derives from a stem fits one folder entry.
inline constexpr std::size_t kMaxStemChars = 80;
inline constexpr std::size_t kMaxStemBytes = 227;

struct FileNameValues {
    std::string run_date;       // "{{実行日}}": YYYYMMDD
    std::string run_datetime;   // "{{実行日時}}": YYYYMMDD-HHMMSS
    std::string meeting_date;   // "{{会議日}}": the label's leading date, else run_date
    std::string meeting_title;  // "{{会議タイトル}}": the title without its leading date

    bool operator==(const FileNameValues&) const = default;
};

// `run_stamp` is the clock's local stamp ("YYYYMMDD-HHMMSS") of the run.
FileNameValues build_file_name_values(std::string_view run_stamp, std::string_view note_label,
                                      std::string_view title);

// The label's first 8 characters when all are ASCII digits.
std::optional<std::string> meeting_date_from_label(std::string_view label);

// Fills the four placeholders and sanitises the result; never empty, no extension.
std::string render_file_name(std::string_view file_name_template, const FileNameValues& values);

// Double-brace tokens other than the four placeholders, in order of first appearance.
std::vector<std::string> find_unknown_placeholders(std::string_view file_name_template);

// Replaces characters a file name must not hold, trims, cuts to kMaxStemChars characters and
// kMaxStemBytes bytes, and keeps clear of empty names and reserved device names.
std::string sanitize_file_name(std::string_view name);

}  // namespace vellumtrack::core

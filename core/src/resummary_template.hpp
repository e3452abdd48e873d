// Putting a note's values into a re-summary template's system instructions or prompt.
#pragma once

#include <string>
#include <string_view>

namespace vellumtrack::core {

struct ResummaryTemplateValues {
    std::string transcript;       // "{{文字起こし}}", "{{transcript}}"
    std::string hinotes_summary;  // "{{HiNotes要約}}", "{{hinotes_summary}}"
    std::string note_title;       // "{{ノートタイトル}}", "{{note_title}}"
};

// Replaces the six placeholders exactly as written, one spelling after the other in the order
// above; a placeholder inside a value is filled only by a later pass.
std::string render_resummary_template(std::string_view text, const ResummaryTemplateValues& values);

}  // namespace vellumtrack::core

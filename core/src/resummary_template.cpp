/*
 * Fills a template by feeding each replacement pass the text the one before it produced.
 */
#include "resummary_template.hpp"

#include "text.hpp"

namespace vellumtrack::core {

std::string render_resummary_template(std::string_view text,
                                      const ResummaryTemplateValues& values) {
    std::string out = replace_all(text, "{{文字起こし}}", values.transcript);
    // Also scans the transcript just inserted: a spoken "{{note_title}}" there becomes the title
    // below.
    out = replace_all(out, "{{transcript}}", values.transcript);
    out = replace_all(out, "{{HiNotes要約}}", values.hinotes_summary);
    out = replace_all(out, "{{hinotes_summary}}", values.hinotes_summary);
    out = replace_all(out, "{{ノートタイトル}}", values.note_title);
    // Runs last, so a title containing "{{transcript}}" keeps it literally.
    return replace_all(out, "{{note_title}}", values.note_title);
}

}  // namespace vellumtrack::core

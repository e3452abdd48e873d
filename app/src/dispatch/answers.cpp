/*
 * Builds the answers that need more than a list of members: the settings record joined with the
 * key flag, and a run's outcomes turned into page notes.
 */
#include "answers.hpp"

#include "processing_ledger.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app::answers {

Json to_page(const SettingsView& view) {
    Json json = core::app_settings_to_json(view.settings);
    // Added last, so it follows the record's own members.
    json["has_api_key"] = view.has_api_key;
    return json;
}

void write_page(const SettingsView& view, std::string& out) {
    out += core::compact_json(to_page(view));
}

std::string line_kind(bool attention) {
    return attention ? "warn" : "ok";
}

std::vector<ProcessedNote> processed_notes(const std::vector<core::NoteOutcome>& outcomes,
                                           std::string_view succeeded) {
    std::vector<ProcessedNote> notes;
    notes.reserve(outcomes.size());
    for (const core::NoteOutcome& outcome : outcomes) {
        const bool failed = outcome.outcome == core::NoteOutcomeKind::Failed;
        // Any outcome but Failed takes the name `succeeded`. Given "exported", a failed note still
        // reads "failed" and is the one kind that gets a category.
        notes.push_back(ProcessedNote{
            outcome.note_id, std::string(failed ? "failed" : succeeded), outcome.detail,
            failed ? std::optional<std::string>(core::to_text(outcome.category)) : std::nullopt});
    }
    return notes;
}

}  // namespace vellumtrack::app::answers

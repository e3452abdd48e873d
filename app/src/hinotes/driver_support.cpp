/*
 * Puts the page's note state into words for messages and makes the driver's errors. Each error
 * passes through one helper that pairs a kind with its text; lost login and stop carry an empty
 * text, so their kind alone tells them apart. No state is kept between calls.
 */
#include "driver_support.hpp"

#include "text.hpp"

namespace vellumtrack::app::driver_support {

namespace {

core::AutomationError error_of(core::AutomationError::Kind kind, std::string message) {
    return core::AutomationError{kind, std::move(message)};
}

}  // namespace

// With an empty id passed through, open_note_from_list would take a page without a note for a
// newly opened one and stop clicking the row.
std::optional<std::string> shown_note_id(const std::optional<std::string>& note_id) {
    if (note_id && note_id->empty()) {
        return std::nullopt;
    }
    return note_id;
}

// Only an absent id becomes "なし"; an empty one would show as empty, so callers pass it through
// shown_note_id first.
std::string describe_state(hinotes_protocol::Phase phase, const std::optional<std::string>& note_id,
                           std::string_view title) {
    // The id and the title are the page's: quoted within bounds.
    return "phase=" + std::string(hinotes_protocol::phase_text(phase)) +
           ", noteId=" + core::excerpt(note_id.value_or("なし")) +
           ", title=" + core::excerpt(core::trim_unicode(title));
}

core::AutomationError login_lost() {
    return error_of(core::AutomationError::Kind::LoginLost, {});
}

core::AutomationError stopped() {
    return error_of(core::AutomationError::Kind::Stopped, {});
}

core::AutomationError ui_mismatch(std::string message) {
    return error_of(core::AutomationError::Kind::UiMismatch, std::move(message));
}

core::AutomationError timeout(std::string message) {
    return error_of(core::AutomationError::Kind::Timeout, std::move(message));
}

core::AutomationError other(std::string message) {
    return error_of(core::AutomationError::Kind::Other, std::move(message));
}

core::AutomationError export_download(std::string message) {
    return error_of(core::AutomationError::Kind::ExportDownload, std::move(message));
}

core::AutomationError downloads_unreadable(std::string message) {
    core::AutomationError error = export_download(std::move(message));
    // The kind stays ExportDownload; this flag alone sets the error apart from a failed export.
    error.outside_note = true;
    return error;
}

}  // namespace vellumtrack::app::driver_support

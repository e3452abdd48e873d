// What the two halves of the HiNotes driver share: the page's note and state in words, and the
// driver's errors. Internal to the driver's sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hinotes_protocol.hpp"
#include "pipeline_interfaces.hpp"
#include "result.hpp"

namespace vellumtrack::app::driver_support {

// The note id a page answered when it is a non-empty text.
std::optional<std::string> shown_note_id(const std::optional<std::string>& note_id);
// "phase={}, noteId={}, title={}", "なし" for an absent id, the title trimmed.
std::string describe_state(hinotes_protocol::Phase phase, const std::optional<std::string>& note_id,
                           std::string_view title);

core::AutomationError login_lost();
core::AutomationError stopped();
core::AutomationError ui_mismatch(std::string message);
core::AutomationError timeout(std::string message);
core::AutomationError other(std::string message);
core::AutomationError export_download(std::string message);
// The Downloads folder itself cannot be found or read: no fault of the note being exported.
core::AutomationError downloads_unreadable(std::string message);

}  // namespace vellumtrack::app::driver_support

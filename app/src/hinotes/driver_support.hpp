// What the two halves of the HiNotes driver share: reading the page's answers and building its
// errors. Internal to the driver's sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline_interfaces.hpp"
#include "result.hpp"

namespace vellumtrack::app::driver_support {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kWindowNotOpenText = "HiNotesウィンドウが開かれていません";

// {phase, noteId, title} of the page, so that a wait can tell the note it asked for from one that
// is still showing.
inline constexpr std::string_view kDetailProbe = "probeNoteDetail";

// The `phase` member when it is a text, otherwise "unknown".
std::string phase_of(const Json& answer);
// The `title` member when it is a text, otherwise empty.
std::string title_of(const Json& answer);
// The `noteId` member when it is a non-empty text.
std::optional<std::string> note_id_of(const Json& answer);
// True only when the member holds the boolean true.
bool is_true_member(const Json& answer, const char* key);
// The member of an object answer, or null.
Json member_of(const Json& answer, const char* key);
// An array of texts; the error is the JSON reader's description of what else it is.
core::Result<std::vector<std::string>, std::string> text_list_of(const Json& answer);

// The phases of a note's page, the unreadable one included.
bool is_detail_phase(std::string_view phase);
// "phase={}, noteId={}, title={}", "なし" for an absent id, the title trimmed.
std::string describe_state(std::string_view phase, const std::optional<std::string>& note_id,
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

#include "driver_support.hpp"

#include <exception>

#include "json_reader.hpp"
#include "text.hpp"

namespace vellumtrack::app::driver_support {

namespace {

std::optional<std::string> text_member(const Json& answer, const char* key) {
    const Json value = member_of(answer, key);
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

core::AutomationError error_of(core::AutomationError::Kind kind, std::string message) {
    return core::AutomationError{kind, std::move(message)};
}

}  // namespace

std::string phase_of(const Json& answer) {
    return text_member(answer, "phase").value_or("unknown");
}

std::string title_of(const Json& answer) {
    return text_member(answer, "title").value_or("");
}

std::optional<std::string> note_id_of(const Json& answer) {
    auto id = text_member(answer, "noteId");
    if (id && id->empty()) {
        return std::nullopt;
    }
    return id;
}

bool is_true_member(const Json& answer, const char* key) {
    const Json value = member_of(answer, key);
    return value.is_boolean() && value.get<bool>();
}

Json member_of(const Json& answer, const char* key) {
    if (!answer.is_object()) {
        return nullptr;
    }
    const auto found = answer.find(key);
    return found == answer.end() ? Json(nullptr) : *found;
}

core::Result<std::vector<std::string>, std::string> text_list_of(const Json& answer) {
    try {
        return answer.get<std::vector<std::string>>();
    } catch (const std::exception& error) {
        return core::err(core::json_reader_message(error));
    }
}

bool is_detail_phase(std::string_view phase) {
    return phase == "note-unsummarized" || phase == "note-generating" ||
           phase == "note-summarized" || phase == "note-ui-mismatch";
}

std::string describe_state(std::string_view phase, const std::optional<std::string>& note_id,
                           std::string_view title) {
    return "phase=" + std::string(phase) + ", noteId=" + note_id.value_or("なし") +
           ", title=" + std::string(core::trim_unicode(title));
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
    error.outside_note = true;
    return error;
}

}  // namespace vellumtrack::app::driver_support

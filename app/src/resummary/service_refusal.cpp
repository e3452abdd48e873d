/*
 * Reads the error body of a refused request, sorts it into a kind, and derives from that kind the
 * failure evidence and the text for the user. Reading is lenient about single members, so sorting
 * has to cope with empty ones. The sorting rules overlap and the first match decides, which makes
 * their order part of the result.
 */
#include "service_refusal.hpp"

#include <nlohmann/json.hpp>

#include "engine_messages.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

// A parameter's name is ours (model, messages, stream); anything longer is not worth showing.
constexpr std::size_t kParamShownLimit = 40;

// A null or numeric member, such as "param": null, is read as empty text and does not throw.
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The needle must be lowercase too, as the text it is looked for in has been lowered.
bool holds(std::string_view lowered, std::string_view needle) {
    return lowered.find(needle) != std::string_view::npos;
}

// "stream" as a word or a word's start ("streaming"), not inside one ("upstream").
bool names_stream(std::string_view lowered) {
    constexpr std::string_view kStream = "stream";
    for (std::size_t at = lowered.find(kStream); at != std::string_view::npos;
         at = lowered.find(kStream, at + 1)) {
        // In "upstream refused streaming" the hit at 2 follows a "p" and is passed over; the hit
        // at 17 follows a space and counts. A digit or an underscore in front counts as a word
        // boundary too.
        if (at == 0 || !(lowered[at - 1] >= 'a' && lowered[at - 1] <= 'z')) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ServiceError> read_service_error(std::string_view body) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // returns none below.
    const auto json =
        nlohmann::json::parse(core::trim_unicode(body), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto error = json.find("error");
    if (error == json.end() || !error->is_object()) {
        return std::nullopt;
    }
    return ServiceError{text_member(*error, "type"), text_member(*error, "code"),
                        text_member(*error, "param"), text_member(*error, "message")};
}

RefusalKind refusal_kind(const ServiceError& error) {
    const std::string code = core::ascii_lowercase(error.code);
    const std::string param = core::ascii_lowercase(error.param);
    const std::string message = core::ascii_lowercase(error.message);
    if (code == "context_length_exceeded" || code == "string_above_max_length" ||
        holds(message, "maximum context length")) {
        return RefusalKind::ContextTooLong;
    }
    if (code == "content_policy_violation" || code == "content_filter" ||
        code == "invalid_prompt") {
        return RefusalKind::ContentRefused;
    }
    // The message is searched when no parameter is named. A refusal of "model" whose message
    // mentions streaming thus goes on to the model check.
    if (param == "stream" || (param.empty() && names_stream(message))) {
        return RefusalKind::StreamingRefused;
    }
    if (code == "model_not_found" || param == "model") {
        return RefusalKind::ModelUnavailable;
    }
    // A fault in the messages (the input, as the Codex tool sends them) may be this note's text,
    // which nothing here tells apart.
    const bool about_the_text = param.starts_with("messages") || param.starts_with("input");
    // The two codes decide even for a parameter about the text. Otherwise "temperature" is a
    // refused parameter, while "messages[0].content" stays Unknown.
    if (code == "unsupported_parameter" || code == "unsupported_value" ||
        (!param.empty() && !about_the_text)) {
        return RefusalKind::ParameterRefused;
    }
    return RefusalKind::Unknown;
}

// A content refusal counts as evidence about the note; the other kinds prove nothing about it.
core::FailureEvidence refusal_evidence(RefusalKind kind) {
    return kind == RefusalKind::ContextTooLong || kind == RefusalKind::ContentRefused
               ? core::FailureEvidence::AboutNote
               : core::FailureEvidence::Unproven;
}

std::optional<std::string> refusal_text(RefusalKind kind, const ServiceError& error) {
    switch (kind) {
        case RefusalKind::ContextTooLong:
            return std::string(kContextTooLongText);
        case RefusalKind::ContentRefused:
            return std::string(kContentRefusedText);
        case RefusalKind::StreamingRefused:
            return std::string(kStreamingRefusedText);
        case RefusalKind::ModelUnavailable:
            return std::string(kModelUnavailableText);
        case RefusalKind::ParameterRefused:
            // Leaves the switch because this text needs the parameter's name, which is prepared
            // below.
            break;
        case RefusalKind::Unknown:
            return std::nullopt;
    }
    // A name over 40 bytes or with a line break is replaced by an empty one, so the text stays
    // short and on one line.
    const std::string shown = error.param.size() <= kParamShownLimit &&
                                      error.param.find_first_of("\r\n") == std::string::npos
                                  ? error.param
                                  : std::string();
    return parameter_refused_text(shown);
}

std::string service_error_summary(const ServiceError& error) {
    return "type=" + error.type + " code=" + error.code + " param=" + error.param +
           " message=" + error.message;
}

}  // namespace vellumtrack::app

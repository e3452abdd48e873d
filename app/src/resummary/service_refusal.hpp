// What the OpenAI service says when it refuses a request: its error body, as the API answers it
// and as the Codex tool passes it on, read into the kinds the engines tell apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure_judge.hpp"

namespace vellumtrack::app {

// {"error":{"type","code","param","message"}}; a member that is missing or not text is empty.
struct ServiceError {
    std::string type;
    std::string code;
    std::string param;
    std::string message;
};

// None for a body that is not such an object.
std::optional<ServiceError> read_service_error(std::string_view body);

// Only the first two are about this request's content; the others meet every request alike.
enum class RefusalKind {
    ContextTooLong,
    ContentRefused,
    StreamingRefused,  // the account or the model may not stream: ours to adapt to
    ModelUnavailable,  // a model name that does not exist or that the account may not use
    ParameterRefused,  // a parameter of ours the model does not take
    Unknown,
};

RefusalKind refusal_kind(const ServiceError& error);

core::FailureEvidence refusal_evidence(RefusalKind kind);

// The Japanese text of a known kind, with what to do; none for Unknown.
std::optional<std::string> refusal_text(RefusalKind kind, const ServiceError& error);

// The body for the log line: its kind, its members, the message bounded.
std::string service_error_summary(const ServiceError& error);

}  // namespace vellumtrack::app

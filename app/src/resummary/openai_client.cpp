#include "openai_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine_messages.hpp"
#include "http_client.hpp"
#include "json_reader.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

using core::ResummaryError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::send_http_request;
using platform::TransferFailure;

constexpr std::string_view kNoResultText = "応答に再要約結果が含まれていません";
constexpr std::string_view kParseFailurePrefix = "応答の解析に失敗しました: ";
constexpr std::string_view kUnfitKeyText = "APIキーにHTTPヘッダーに使えない文字が含まれています";

// A control character would end the header line and let the key's rest inject headers.
bool fits_in_header(std::string_view key) {
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string bearer_header(const std::string& api_key) {
    return "Authorization: Bearer " + api_key;
}

std::string chat_request_body(const std::string& system_instructions, const std::string& prompt,
                              const std::string& model) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array({
        {{"role", "system"}, {"content", system_instructions}},
        {{"role", "user"}, {"content", prompt}},
    });
    // Bytes that are not UTF-8 would make the writer throw; they go out as U+FFFD instead.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ResummaryError other(std::string message) {
    return ResummaryError{ResummaryError::Kind::Other, std::move(message)};
}

// The statuses that judge this request's content (malformed, too large, unprocessable); any other
// failing status would meet every note alike: a wrong address or model, a server error.
bool refuses_the_request_itself(long status) {
    return status == 400 || status == 413 || status == 422;
}

HttpResponse list_models(const OpenAiEndpoint& endpoint, const std::string& api_key,
                         std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = HttpRequest::Method::Get;
    request.url = endpoint.base_url + "/v1/models";
    request.headers = {bearer_header(api_key)};
    request.timeout = timeout;
    request.read_success_body = false;
    return send_http_request(request);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// A request that ran out of time, got no reply or lost its connection says nothing of the engine
// by itself: a long transcript or a slow model can do that to one note. The models list asked with
// the same key and address tells the two apart.
ResummaryError judge_transfer_failure(const OpenAiEndpoint& endpoint, const std::string& api_key,
                                      const HttpResponse& response) {
    const TransferFailure failure = response.failure;
    log_engine_detail("OpenAI: " + response.transfer_error.value_or("応答がありません"));
    if (may_be_the_notes_own(failure)) {
        const HttpResponse probe =
            list_models(endpoint, api_key, std::min(endpoint.timeout, endpoint.probe_timeout));
        if (is_success(probe.status) && !probe.transfer_error) {
            return other(transfer_note_text(failure));
        }
        if (probe.status == 401 || probe.status == 403) {
            return ResummaryError{ResummaryError::Kind::Auth, {}};
        }
        if (probe.status == 429) {
            return ResummaryError{ResummaryError::Kind::UsageLimit, {}};
        }
        log_engine_detail(
            "OpenAI: モデル一覧も取得できません: " +
            probe.transfer_error.value_or("HTTPステータス " + std::to_string(probe.status)));
    }
    return ResummaryError{ResummaryError::Kind::Connection, transfer_outage_text(failure)};
}

ResummaryError parse_failure(std::string_view reason) {
    return other(std::string(kParseFailurePrefix) + std::string(reason));
}

core::Result<std::string, ResummaryError> read_chat_reply(const std::string& body) {
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return core::err(parse_failure(core::json_reader_message(error)));
    }
    if (!reply.is_object()) {
        return core::err(parse_failure("応答が JSON オブジェクトではありません"));
    }
    const auto choices = reply.find("choices");
    if (choices == reply.end()) {
        return core::err(parse_failure("choices がありません"));
    }
    if (!choices->is_array()) {
        return core::err(parse_failure("choices が配列ではありません"));
    }
    // Every choice must have the reply's shape, even those after the first.
    for (const auto& choice : *choices) {
        const auto message = choice.is_object() ? choice.find("message") : choice.end();
        if (!choice.is_object() || message == choice.end() || !message->is_object()) {
            return core::err(parse_failure("choices の要素に message がありません"));
        }
        const auto content = message->find("content");
        if (content != message->end() && !content->is_string() && !content->is_null()) {
            return core::err(parse_failure("message の content が文字列ではありません"));
        }
    }
    if (choices->empty()) {
        return core::err(other(std::string(kNoResultText)));
    }
    const auto& message = choices->front().at("message");
    const auto content = message.find("content");
    if (content == message.end() || content->is_null()) {
        return core::err(other(std::string(kNoResultText)));
    }
    std::string text = content->get<std::string>();
    if (core::is_blank(text)) {
        return core::err(other(std::string(kNoResultText)));
    }
    return text;
}

}  // namespace

std::string resolve_openai_base_url(const char* configured) {
    const std::string fallback(kOpenAiDefaultBaseUrl);
    if (configured == nullptr || *configured == '\0') {
        return fallback;
    }
    auto url = platform::parse_url(configured);
    if (!url || !platform::is_private_transport(*url) || url->has_user || url->has_query ||
        url->has_fragment) {
        return fallback;
    }
    std::string normalized = std::move(url->url);
    while (!normalized.empty() && normalized.back() == '/') {
        normalized.pop_back();
    }
    return normalized;
}

OpenAiEndpoint openai_endpoint_from_environment() {
    OpenAiEndpoint endpoint;
    endpoint.base_url = resolve_openai_base_url(std::getenv(kOpenAiBaseUrlVariable));
    return endpoint;
}

core::Result<std::string, ResummaryError> request_chat_completion(
    const OpenAiEndpoint& endpoint, const std::string& api_key,
    const std::string& system_instructions, const std::string& prompt, const std::string& model) {
    if (!fits_in_header(api_key)) {
        return core::err(
            ResummaryError{ResummaryError::Kind::Connection, std::string(kUnfitKeyText)});
    }
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = endpoint.base_url + "/v1/chat/completions";
    request.headers = {bearer_header(api_key), "Content-Type: application/json"};
    request.body = chat_request_body(system_instructions, prompt, model);
    request.timeout = endpoint.timeout;
    const HttpResponse response = send_http_request(request);

    // A success whose body was cut off on its way is no answer about the note either.
    if (response.status == 0 || (is_success(response.status) && response.transfer_error)) {
        return core::err(judge_transfer_failure(endpoint, api_key, response));
    }
    if (is_success(response.status)) {
        return read_chat_reply(response.body);
    }
    if (response.status == 401 || response.status == 403) {
        return core::err(ResummaryError{ResummaryError::Kind::Auth, {}});
    }
    if (response.status == 429) {
        return core::err(ResummaryError{ResummaryError::Kind::UsageLimit, {}});
    }
    ResummaryError refused = other(http_status_text(response.status));
    refused.outside_note = !refuses_the_request_itself(response.status);
    return core::err(std::move(refused));
}

core::Status<std::string> check_api_key(const OpenAiEndpoint& endpoint,
                                        const std::string& api_key) {
    if (!fits_in_header(api_key)) {
        return core::err(std::string(kOpenAiUnreachableText));
    }
    const HttpResponse response = list_models(endpoint, api_key, endpoint.timeout);

    if (is_success(response.status)) {
        return {};
    }
    if (response.status == 401 || response.status == 403) {
        return core::err(std::string(kApiKeyInvalidText));
    }
    return core::err(std::string(kOpenAiUnreachableText));
}

OpenAiChatClient::OpenAiChatClient(std::string api_key, OpenAiEndpoint endpoint)
    : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)) {}

core::Result<std::string, ResummaryError> OpenAiChatClient::resummarize(
    const std::string& system_instructions, const std::string& prompt, const std::string& model) {
    return request_chat_completion(endpoint_, api_key_, system_instructions, prompt, model);
}

}  // namespace vellumtrack::app

/*
 * Sends chat-completions requests and turns each outcome into the answer's text or an error that
 * also says what the failure proves: something about the note, about the service, or nothing.
 * Re-summary and probe share one path: the key is tested, `chat_request` builds the request, and
 * `exchange` sends it and picks the reader for a streamed or a whole reply by its content type.
 * The key check sends its own GET and judges the status alone. The client class holds just the
 * key, the endpoint and the progress pointer, and hands them to the free functions on each call.
 */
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
constexpr std::string_view kEngineName = "再要約エンジン";
constexpr std::string_view kProbePrompt = "OK";
constexpr std::chrono::milliseconds kKeyCheckTimeout{30'000};

// A control character would end the header line and let the key's rest inject headers.
bool fits_in_header(std::string_view key) {
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested as an unsigned byte, so the bytes of a non-ASCII character, 0x80 and up, pass; a
        // signed char would make them negative and refuse them.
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
    // The ordered variant writes the keys as they are set: model, messages, stream.
    nlohmann::ordered_json body;
    body["model"] = model;
    // Each inner list of key and value pairs becomes an object. The system message is sent even
    // when its text is empty, as in the probe.
    body["messages"] = nlohmann::ordered_json::array({
        {{"role", "system"}, {"content", system_instructions}},
        {{"role", "user"}, {"content", prompt}},
    });
    // Streamed, the answer shows the engine at work long before it is whole.
    body["stream"] = true;
    // Bytes that are not UTF-8 would make the writer throw; they go out as U+FFFD instead.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The evidence defaults to Unproven, so a caller has to name AboutNote or Service on purpose
// before a failure counts against either.
ResummaryError other(std::string message,
                     core::FailureEvidence evidence = core::FailureEvidence::Unproven) {
    return ResummaryError{ResummaryError::Kind::Other, std::move(message), evidence};
}

// The statuses that judge this request's content (malformed, too large, unprocessable); a time-out
// on the server's side or a server error proves nothing by itself; any other failing status
// would meet every note alike: a wrong address or model.
core::FailureEvidence evidence_of_status(long status) {
    if (status == 400 || status == 413 || status == 422) {
        return core::FailureEvidence::AboutNote;
    }
    if (status == 408 || status >= 500) {
        return core::FailureEvidence::Unproven;
    }
    // Left for this line are 404, the unlisted 4xx and anything below 400, such as a 302.
    // `exchange` answers 401, 403 and 429 before it asks for evidence.
    return core::FailureEvidence::Service;
}

HttpResponse list_models(const OpenAiEndpoint& endpoint, const std::string& api_key,
                         std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = HttpRequest::Method::Get;
    request.url = endpoint.base_url + "/v1/models";
    request.headers = {bearer_header(api_key)};
    request.timeout = timeout;
    // `check_api_key` looks at the status only, so the list of models itself is not needed.
    request.read_success_body = false;
    return send_http_request(request);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// A time-out, no reply or a dropped connection may be this exchange's alone or the service's;
// the others never reached a server that answers.
ResummaryError transfer_failure(const HttpRequest& request, const HttpResponse& response) {
    using platform::TransferFailure;
    // The library's own text goes to the log alone; the messages built below use fixed wording.
    log_engine_detail("OpenAI: " + response.transfer_error.value_or("応答がありません"));
    switch (response.failure) {
        // The message names the limit that ended the wait, taken from the request as sent. A probe
        // therefore reports its own shorter limit: with the defaults, 60'000 ms reads " 1 分" and
        // not the endpoint's 30 minutes.
        case TransferFailure::TimedOut:
            return other(response.silent ? silence_text(kEngineName, request.silence_limit)
                                         : too_long_text(kEngineName, request.timeout));
        case TransferFailure::NoReply:
        case TransferFailure::Dropped:
            return ResummaryError{ResummaryError::Kind::Connection,
                                  transfer_failure_text(response.failure),
                                  core::FailureEvidence::Unproven};
        default:
            break;
    }
    // Host name, connection and TLS failures end here, and so do None and Other, which name no
    // closer cause.
    return ResummaryError{ResummaryError::Kind::Connection, transfer_failure_text(response.failure),
                          core::FailureEvidence::Service};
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
        // For a choice that is no object, end() merely fills the iterator; the test below refuses
        // such a choice before `message` is dereferenced.
        const auto message = choice.is_object() ? choice.find("message") : choice.end();
        if (!choice.is_object() || message == choice.end() || !message->is_object()) {
            return core::err(parse_failure("choices の要素に message がありません"));
        }
        const auto content = message->find("content");
        // A missing or null content passes here and is judged further down, for the first choice
        // alone. A number fails the whole reply, even in the second choice when the first one is
        // fine.
        if (content != message->end() && !content->is_string() && !content->is_null()) {
            return core::err(parse_failure("message の content が文字列ではありません"));
        }
    }
    // An empty array gets through the loop untouched, so it has to be caught before front(), which
    // needs an element.
    if (choices->empty()) {
        return core::err(other(std::string(kNoResultText)));
    }
    // at() cannot throw here: the loop has shown that each choice is an object with a `message`
    // object.
    const auto& message = choices->front().at("message");
    const auto content = message.find("content");
    if (content == message.end() || content->is_null()) {
        return core::err(other(std::string(kNoResultText)));
    }
    std::string text = content->get<std::string>();
    // Blankness is only tested; text that passes is returned with its outer white space intact.
    if (core::is_blank(text)) {
        return core::err(other(std::string(kNoResultText)));
    }
    return text;
}

// The text of a streamed answer: the "data:" lines up to "[DONE]", each one chunk whose first
// choice carries a piece of the text.
core::Result<std::string, ResummaryError> read_streamed_reply(std::string_view body) {
    std::string text;
    bool ended = false;
    bool refused = false;
    while (!body.empty() && !ended) {
        // A last line without a line break gives npos: substr then takes all that is left and the
        // prefix removal empties `body`, which ends the loop. `line` stays valid, since only the
        // view moves and not the bytes beneath it.
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (!line.starts_with("data:")) {
            continue;  // blank separators, comments, event names
        }
        // The five characters of "data:" are cut, then the space that usually follows; the exact
        // comparison with "[DONE]" depends on that trim.
        line = core::trim_unicode(line.substr(5));
        if (line == "[DONE]") {
            ended = true;
            break;
        }
        // Without exceptions, malformed JSON comes back as a discarded value, which is no object,
        // so the next test catches both cases.
        const auto chunk = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!chunk.is_object()) {
            return core::err(parse_failure("ストリームの行が JSON オブジェクトではありません"));
        }
        // An error in mid-stream discards the text gathered so far; a partial answer is never
        // returned as a success.
        if (chunk.contains("error")) {
            log_engine_detail("OpenAI: " + chunk["error"].dump());
            return core::err(other(std::string(kStreamErrorText)));
        }
        const auto choices = chunk.find("choices");
        // Chunks with no choices carry no text, so they are passed over and not treated as a
        // broken stream.
        if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
            continue;
        }
        const auto& choice = choices->front();
        if (!choice.is_object()) {
            return core::err(parse_failure("choices の要素がオブジェクトではありません"));
        }
        const auto delta = choice.find("delta");
        if (delta != choice.end() && delta->is_object()) {
            const auto content = delta->find("content");
            // A delta with only a role, or with a null content, adds nothing and is no error. The
            // pieces are joined exactly as they come: "Hel" and "lo" give "Hello".
            if (content != delta->end() && content->is_string()) {
                text += content->get_ref<const std::string&>();
            }
        }
        const auto finish = choice.find("finish_reason");
        if (finish != choice.end() && finish->is_string()) {
            // Once set, the flag stays set. Reading goes on, and the verdict falls after the loop.
            refused = refused || *finish == "content_filter";
        }
    }
    // The order of these three tests matters. A refusal wins even when text arrived or "[DONE]"
    // did not, because it alone proves something about the note.
    if (refused) {
        return core::err(other(std::string(kContentRefusedText), core::FailureEvidence::AboutNote));
    }
    // Without "[DONE]" the text may lack its end, so it is reported as a dropped connection
    // however much of it arrived.
    if (!ended) {
        return core::err(ResummaryError{ResummaryError::Kind::Connection,
                                        transfer_failure_text(platform::TransferFailure::Dropped),
                                        core::FailureEvidence::Unproven});
    }
    if (core::is_blank(text)) {
        return core::err(other(std::string(kNoResultText)));
    }
    return text;
}

// `waiting_shown_after`: how long the engine may be quiet before `progress` hears of it.
core::Result<std::string, ResummaryError> exchange(HttpRequest request, core::RunProgress* progress,
                                                   std::chrono::milliseconds waiting_shown_after) {
    HttpResponse response;
    {
        // The block ends the wait report before the outcome is judged. The callback refers to
        // `waiting`, and `request` still holds it after the block, so the request must not be sent
        // again from there; below, just its limits are read.
        core::ServiceWaitReport waiting(progress, waiting_shown_after);
        request.on_quiet = [&waiting](std::chrono::milliseconds quiet) {
            waiting.quiet_for(quiet);
        };
        response = send_http_request(request);
    }
    // A success whose body was cut off on its way is no answer about the note either.
    if (response.status == 0 || (is_success(response.status) && response.transfer_error)) {
        // A failing status whose body was cut off does not come here: a 503 is still judged by its
        // status further down.
        return core::err(transfer_failure(request, response));
    }
    if (is_success(response.status)) {
        // A server that does not stream answers the whole reply at once.
        if (response.content_type.starts_with("text/event-stream")) {
            // Matched as a prefix, because the header may go on with parameters such as a charset.
            return read_streamed_reply(response.body);
        }
        return read_chat_reply(response.body);
    }
    if (response.status == 401 || response.status == 403) {
        // The message stays empty: the kind alone says what went wrong.
        return core::err(ResummaryError{ResummaryError::Kind::Auth, {}});
    }
    // Must come before the general mapping, which would give a 429 the text of an ordinary refused
    // request and lose the UsageLimit kind.
    if (response.status == 429) {
        return core::err(ResummaryError{ResummaryError::Kind::UsageLimit, {}});
    }
    return core::err(other(http_status_text(response.status), evidence_of_status(response.status)));
}

HttpRequest chat_request(const OpenAiEndpoint& endpoint, const std::string& api_key,
                         const std::string& system_instructions, const std::string& prompt,
                         const std::string& model) {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = endpoint.base_url + "/v1/chat/completions";
    request.headers = {bearer_header(api_key), "Content-Type: application/json"};
    request.body = chat_request_body(system_instructions, prompt, model);
    // Both limits come from the endpoint; the probe overwrites them with shorter ones after this
    // call.
    request.timeout = endpoint.timeout;
    request.silence_limit = endpoint.silence_limit;
    return request;
}

ResummaryError unfit_key() {
    // Counted against the service and not the note, since each note would be sent with the same
    // key. Nothing has been sent when this is returned.
    return ResummaryError{ResummaryError::Kind::Connection, std::string(kUnfitKeyText),
                          core::FailureEvidence::Service};
}

}  // namespace

std::string resolve_openai_base_url(const char* configured) {
    const std::string fallback(kOpenAiDefaultBaseUrl);
    // getenv gives null for an unset variable; a variable set to nothing is treated alike.
    if (configured == nullptr || *configured == '\0') {
        return fallback;
    }
    auto url = platform::parse_url(configured);
    // The API paths are appended to this text as they are, so after a query or a fragment
    // "/v1/models" would become part of it and no longer name a path.
    if (!url || !platform::is_private_transport(*url) || url->has_user || url->has_query ||
        url->has_fragment) {
        return fallback;
    }
    std::string normalized = std::move(url->url);
    // Removes every trailing slash, so that adding "/v1/models" leaves a single one: a path
    // "/proxy//" becomes "/proxy". A path in the base address is kept.
    while (!normalized.empty() && normalized.back() == '/') {
        normalized.pop_back();
    }
    return normalized;
}

OpenAiEndpoint openai_endpoint_from_environment() {
    // Only the address comes from the environment; the time limits keep their defaults.
    OpenAiEndpoint endpoint;
    endpoint.base_url = resolve_openai_base_url(std::getenv(kOpenAiBaseUrlVariable));
    return endpoint;
}

core::Result<std::string, ResummaryError> request_chat_completion(
    const OpenAiEndpoint& endpoint, const std::string& api_key,
    const std::string& system_instructions, const std::string& prompt, const std::string& model,
    core::RunProgress* progress) {
    // Has to run before `chat_request`, which puts the key into a header line unchecked.
    if (!fits_in_header(api_key)) {
        return core::err(unfit_key());
    }
    return exchange(chat_request(endpoint, api_key, system_instructions, prompt, model), progress,
                    endpoint.waiting_shown_after);
}

core::Status<ResummaryError> probe_chat_completion(const OpenAiEndpoint& endpoint,
                                                   const std::string& api_key,
                                                   const std::string& model,
                                                   core::RunProgress* progress) {
    if (!fits_in_header(api_key)) {
        return core::err(unfit_key());
    }
    HttpRequest request = chat_request(endpoint, api_key, "", std::string(kProbePrompt), model);
    // The smaller limit wins, so an endpoint with a timeout below `probe_timeout` keeps its own.
    request.timeout = std::min(endpoint.timeout, endpoint.probe_timeout);
    // Needs the timeout set just above. With the defaults, 300'000 and 60'000 give 60'000, so the
    // silence limit never exceeds the whole request's.
    request.silence_limit = std::min(endpoint.silence_limit, request.timeout);
    auto answer = exchange(std::move(request), progress, endpoint.waiting_shown_after);
    // The answer's text is dropped, but the readers have applied their rules to it: a blank or
    // unreadable reply fails the probe too.
    if (!answer) {
        log_engine_detail("OpenAI: 確認の問い合わせにも答えがありません: " +
                          core::resummary_error_message(answer.error()));
        // The error is moved out last, after the log line has read it.
        return core::err(std::move(answer).error());
    }
    return {};
}

core::Status<std::string> check_api_key(const OpenAiEndpoint& endpoint,
                                        const std::string& api_key) {
    if (!fits_in_header(api_key)) {
        return core::err(std::string(kOpenAiUnreachableText));
    }
    // With the default endpoint this is 30'000 ms and not the 30 minutes a streamed answer may
    // take; a shorter endpoint timeout still holds.
    const HttpResponse response =
        list_models(endpoint, api_key, std::min(endpoint.timeout, kKeyCheckTimeout));

    if (is_success(response.status)) {
        return {};
    }
    if (response.status == 401 || response.status == 403) {
        return core::err(std::string(kApiKeyInvalidText));
    }
    // A request that got no reply has status 0, fails both tests and ends here, together with a
    // 429 or a 500: none of them tells whether the key is valid.
    return core::err(std::string(kOpenAiUnreachableText));
}

// The endpoint is fixed at construction, its default included, so a later change of the
// environment variable reaches only clients made after it.
OpenAiChatClient::OpenAiChatClient(std::string api_key, OpenAiEndpoint endpoint,
                                   core::RunProgress* progress)
    : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), progress_(progress) {}

core::Result<std::string, ResummaryError> OpenAiChatClient::resummarize(
    const std::string& system_instructions, const std::string& prompt, const std::string& model) {
    return request_chat_completion(endpoint_, api_key_, system_instructions, prompt, model,
                                   progress_);
}

core::Result<core::ProbeAnswer, ResummaryError> OpenAiChatClient::probe(const std::string& model) {
    auto answered = probe_chat_completion(endpoint_, api_key_, model, progress_);
    if (!answered) {
        return core::err(std::move(answered).error());
    }
    // The default-made value says no more than that the service answered.
    return core::ProbeAnswer{};
}

}  // namespace vellumtrack::app

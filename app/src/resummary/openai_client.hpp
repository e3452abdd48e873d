// The OpenAI API: the chat-completions re-summary engine and the check of a key against the list
// of models.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pipeline_interfaces.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";
inline constexpr char kOpenAiBaseUrlVariable[] = "VELLUMTRACK_OPENAI_BASE_URL";

inline constexpr std::string_view kApiKeyInvalidText = "APIキーが無効です";
inline constexpr std::string_view kOpenAiUnreachableText = "OpenAI への接続を確認できませんでした";

struct OpenAiEndpoint {
    std::string base_url{kOpenAiDefaultBaseUrl};  // no trailing slash
    std::chrono::milliseconds timeout{30'000};    // for each whole request
    // For the models list asked after a request that may have failed on its own; never longer
    // than `timeout`.
    std::chrono::milliseconds probe_timeout{10'000};
};

// The base URL for a configured value: an https address, or an http address on the loopback
// host (so that the key never crosses a network in clear). Anything else, or nothing, gives the
// public API.
std::string resolve_openai_base_url(const char* configured);

// The endpoint of the running program: the base URL from VELLUMTRACK_OPENAI_BASE_URL when set.
OpenAiEndpoint openai_endpoint_from_environment();

// One chat-completions request: the first choice's text, unchanged. A blank reply is a failure,
// as it would end the note with an empty file. A reply about this request (400, 413, 422, an
// unusable answer) is the note's own failure. A time-out, no reply or a dropped connection is the
// note's own too when the models list still answers with the same key; every other failure is
// the engine's.
core::Result<std::string, core::ResummaryError> request_chat_completion(
    const OpenAiEndpoint& endpoint, const std::string& api_key,
    const std::string& system_instructions, const std::string& prompt, const std::string& model);

// GET /v1/models with the key: success for 2xx, kApiKeyInvalidText for 401 and 403,
// kOpenAiUnreachableText for anything else. The reply's body is never read.
core::Status<std::string> check_api_key(const OpenAiEndpoint& endpoint, const std::string& api_key);

// The re-summary engine "openai_api". Blocks for up to the endpoint's time-out; it does not look
// at the stop flag and never answers Stopped.
class OpenAiChatClient final : public core::ResummaryClient {
  public:
    explicit OpenAiChatClient(std::string api_key,
                              OpenAiEndpoint endpoint = openai_endpoint_from_environment());

    core::Result<std::string, core::ResummaryError> resummarize(
        const std::string& system_instructions, const std::string& prompt,
        const std::string& model) override;

  private:
    std::string api_key_;
    OpenAiEndpoint endpoint_;
};

}  // namespace vellumtrack::app

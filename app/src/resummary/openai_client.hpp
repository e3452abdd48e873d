// The OpenAI API: the chat-completions re-summary engine and the check of a key against the list
// of models.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pipeline_interfaces.hpp"
#include "result.hpp"
#include "service_wait.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";
inline constexpr char kOpenAiBaseUrlVariable[] = "VELLUMTRACK_OPENAI_BASE_URL";

inline constexpr std::string_view kApiKeyInvalidText = "APIキーが無効です";
inline constexpr std::string_view kOpenAiUnreachableText = "OpenAI への接続を確認できませんでした";

struct OpenAiEndpoint {
    std::string base_url{kOpenAiDefaultBaseUrl};  // no trailing slash
    // The upper bound of one whole request: a streamed answer that keeps coming runs this long.
    std::chrono::milliseconds timeout{1'800'000};
    // The whole small question asked when one note's failure proved nothing; never longer than
    // `timeout`.
    std::chrono::milliseconds probe_timeout{60'000};
    // No byte either way for this long ends a request.
    std::chrono::milliseconds silence_limit{300'000};
    // No byte for this long shows the run as waiting for the engine.
    std::chrono::milliseconds waiting_shown_after{core::kServiceSilenceShown};
};

// The base URL for a configured value: an https address, or an http address on the loopback
// host (so that the key never crosses a network in clear). Anything else, or nothing, gives the
// public API.
std::string resolve_openai_base_url(const char* configured);

// The endpoint of the running program: the base URL from VELLUMTRACK_OPENAI_BASE_URL when set.
OpenAiEndpoint openai_endpoint_from_environment();

// One chat-completions request, its answer streamed: the first choice's text, unchanged. A blank
// reply is a failure, as it would end the note with an empty file. A reply about this request
// (400, 413, 422, a refusal of its content) is shown to be the note's; a refused key, a usage
// limit, a server never reached or an address that is wrong are the service's; a time-out, no
// reply, a dropped stream or a server error prove nothing by themselves. `progress`, when given,
// hears while the request waits for a quiet engine.
core::Result<std::string, core::ResummaryError> request_chat_completion(
    const OpenAiEndpoint& endpoint, const std::string& api_key,
    const std::string& system_instructions, const std::string& prompt, const std::string& model,
    core::RunProgress* progress = nullptr);

// The smallest chat completion with the same key, model and address, within the endpoint's probe
// limit: success when the service answers it.
core::Status<core::ResummaryError> probe_chat_completion(const OpenAiEndpoint& endpoint,
                                                         const std::string& api_key,
                                                         const std::string& model,
                                                         core::RunProgress* progress = nullptr);

// GET /v1/models with the key: success for 2xx, kApiKeyInvalidText for 401 and 403,
// kOpenAiUnreachableText for anything else. The reply's body is never read.
core::Status<std::string> check_api_key(const OpenAiEndpoint& endpoint, const std::string& api_key);

// The re-summary engine "openai_api". Blocks for up to the endpoint's limits; it does not look at
// the stop flag and never answers Stopped.
class OpenAiChatClient final : public core::ResummaryClient {
  public:
    // `progress`, when given, must outlive the client.
    explicit OpenAiChatClient(std::string api_key,
                              OpenAiEndpoint endpoint = openai_endpoint_from_environment(),
                              core::RunProgress* progress = nullptr);

    core::Result<std::string, core::ResummaryError> resummarize(
        const std::string& system_instructions, const std::string& prompt,
        const std::string& model) override;
    core::Result<core::ProbeAnswer, core::ResummaryError> probe(const std::string& model) override;

  private:
    std::string api_key_;
    OpenAiEndpoint endpoint_;
    core::RunProgress* progress_;
};

}  // namespace vellumtrack::app

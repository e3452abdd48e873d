#include "openai_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_messages.hpp"
#include "fake_http_server.hpp"
#include "pipeline_fakes.hpp"

namespace vellumtrack::app {
namespace {

using namespace std::chrono_literals;
using core::ResummaryError;
using vellumtrack::testing::FakeHttpServer;
using vellumtrack::testing::FakeReply;
using vellumtrack::testing::RefusingPort;

constexpr char kKey[] = "sk-test-0123456789";
constexpr auto kQuick = 300ms;  // for the cases that wait for a time-out
// For a time-out in the middle of the body: the head and the body's start must still beat it on a
// loaded machine.
constexpr auto kAfterTheHead = 5s;
constexpr auto kGenerous = 20s;

OpenAiEndpoint endpoint_at(std::string base_url, std::chrono::milliseconds timeout = kGenerous) {
    return OpenAiEndpoint{std::move(base_url), timeout};
}

FakeReply reply(int status, std::string body, std::string extra_headers = {}) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.extra_headers = std::move(extra_headers);
    return r;
}

FakeReply reply_mode(FakeReply::Mode mode, int status = 200, std::string body = {}) {
    FakeReply r = reply(status, std::move(body));
    r.mode = mode;
    return r;
}

// A streamed answer, each event in one piece at once.
FakeReply stream(const std::vector<std::string>& events) {
    std::string body;
    for (const std::string& event : events) {
        body += "data: " + event + "\n\n";
    }
    FakeReply r = reply(200, std::move(body));
    r.content_type = "text/event-stream";
    return r;
}

std::size_t chat_requests(const FakeHttpServer& server) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(),
        [](const auto& request) { return request.target() == "/v1/chat/completions"; }));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OpenAiChatClient, SendsTheExactRequest) {
    FakeHttpServer server;
    server.set_reply(reply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    OpenAiChatClient client(kKey, endpoint_at(server.base_url()));

    // Past the size at which libcurl would otherwise ask for "100-continue"; odd bytes on purpose.
    constexpr std::size_t kLongText = (1u << 20) + 10;
    const std::string system = "要約して\t\"引用\"\x01/";
    const std::string prompt = std::string(kLongText, 'a') + "\n末尾\xff";
    auto answer = client.resummarize(system, prompt, "");
    ASSERT_TRUE(answer.ok()) << core::resummary_error_message(answer.error());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.request_line(), "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(sorted(request.header_names()),
              sorted({"Host", "Accept", "Authorization", "Content-Type", "Content-Length"}));
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const std::string expected =
        R"({"model":"","messages":[{"role":"system","content":"要約して\t\"引用\"\u0001/"},)"
        R"({"role":"user","content":")" +
        std::string(kLongText, 'a') + "\\n末尾\xEF\xBF\xBD\"}],\"stream\":true}";
    // Compared as a whole; only the start is printed, as the text is long.
    EXPECT_TRUE(request.body == expected) << request.body.substr(0, 160);
}

TEST(OpenAiKeyCheck, SendsTheExactRequest) {
    FakeHttpServer server;
    server.set_reply(reply(200, R"({"data":[]})"));
    ASSERT_TRUE(check_api_key(endpoint_at(server.base_url()), kKey).ok());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().request_line(), "GET /v1/models HTTP/1.1");
    EXPECT_EQ(sorted(requests.front().header_names()), sorted({"Host", "Accept", "Authorization"}));
    EXPECT_EQ(requests.front().header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(requests.front().body, "");
}

struct ChatCase {
    const char* name;
    FakeReply reply;
    std::optional<std::string> text;  // the answer, when one is expected
    ResummaryError::Kind kind = ResummaryError::Kind::Other;
    std::string message;       // exact, unless prefix_only
    bool prefix_only = false;  // the message starts with `message` and goes on
    std::chrono::milliseconds timeout = kGenerous;
    core::FailureEvidence evidence = core::FailureEvidence::Unproven;
};

ChatCase answers(const char* name, FakeReply r, std::string text) {
    ChatCase c;
    c.name = name;
    c.reply = std::move(r);
    c.text = std::move(text);
    return c;
}

ChatCase fails(const char* name, FakeReply r, ResummaryError::Kind kind, std::string message = {},
               bool prefix_only = false, std::chrono::milliseconds timeout = kGenerous) {
    return {name, std::move(r), std::nullopt, kind, std::move(message), prefix_only, timeout};
}

// A failure that every note would meet alike.
ChatCase engine_wide(ChatCase c) {
    c.evidence = core::FailureEvidence::Service;
    return c;
}

// A failure about this request alone.
ChatCase about_note(ChatCase c) {
    c.evidence = core::FailureEvidence::AboutNote;
    return c;
}

TEST(OpenAiChatClient, MapsEveryKindOfReply) {
    using Kind = ResummaryError::Kind;
    using Mode = FakeReply::Mode;
    const std::string no_result = "応答に再要約結果が含まれていません";
    const std::string parse = "応答の解析に失敗しました: ";
    const std::string later = "しばらくしてから再試行してください";
    const std::string same_note =
        "同じノートで繰り返す場合は、設定で別のモデルか再要約エンジンを選んでください";
    FakeHttpServer elsewhere;  // a redirect's target, which must never be asked
    const std::vector<ChatCase> cases = {
        answers("first choice, extra keys, untrimmed",
                reply(200, R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
                           R"("content":"# 要約\n本文 ","refusal":null},"finish_reason":"stop"},)"
                           R"({"message":{"content":"二つ目"}}],"usage":{"total_tokens":3}})"),
                "# 要約\n本文 "),
        answers("other 2xx, white space after the value",
                reply(201, "{\"choices\":[{\"message\":{\"content\":\"x\"}}]} \r\n\t"), "x"),
        engine_wide(fails("401", reply(401, R"({"error":{}})"), Kind::Auth)),
        engine_wide(fails("403", reply(403, ""), Kind::Auth)),
        engine_wide(fails("429", reply(429, R"({"error":{}})"), Kind::UsageLimit)),
        // A refusal that does not say it is about this request's content proves nothing alone.
        fails("400", reply(400, ""), Kind::Other,
              "リクエストの内容が受け付けられませんでした（HTTPステータス 400）"),
        about_note(
            fails("413", reply(413, ""), Kind::Other,
                  "このノートの文章が大きすぎて受け付けられませんでした（HTTPステータス 413）")),
        fails("422", reply(422, ""), Kind::Other,
              "リクエストの内容を処理できませんでした（HTTPステータス 422）"),
        fails("404", reply(404, ""), Kind::Other,
              "モデルまたは接続先が見つかりません（HTTPステータス 404）。設定のモデル名を"
              "確認してください"),
        fails("500", reply(500, "oops"), Kind::Other,
              "サーバー内部でエラーが発生しました（HTTPステータス 500）。" + later),
        fails("503", reply(503, ""), Kind::Other,
              "サービスが一時的に利用できません（HTTPステータス 503）。" + later),
        engine_wide(
            fails("redirect not followed",
                  reply(307, "", "Location: " + elsewhere.base_url() + "/v1/chat/completions\r\n"),
                  Kind::Other, "想定外の応答がありました（HTTPステータス 307）。" + later)),
        fails("empty choices", reply(200, R"({"choices":[]})"), Kind::Other, no_result),
        fails("null content", reply(200, R"({"choices":[{"message":{"content":null}}]})"),
              Kind::Other, no_result),
        fails("missing content", reply(200, R"({"choices":[{"message":{"role":"assistant"}}]})"),
              Kind::Other, no_result),
        fails("empty content", reply(200, R"({"choices":[{"message":{"content":""}}]})"),
              Kind::Other, no_result),
        fails("blank content", reply(200, R"({"choices":[{"message":{"content":" \n　"}}]})"),
              Kind::Other, no_result),
        fails("garbage", reply(200, "<html>busy</html>"), Kind::Other, parse, true),
        fails("text after the value", reply(200, R"({"choices":[]} x)"), Kind::Other, parse, true),
        fails("no choices", reply(200, R"({"object":"list"})"), Kind::Other, parse, true),
        fails("choice without message", reply(200, R"({"choices":[{"index":0}]})"), Kind::Other,
              parse, true),
        fails("later choice malformed",
              reply(200, R"({"choices":[{"message":{"content":"ok"}},{"message":"x"}]})"),
              Kind::Other, parse, true),
        fails("content not text", reply(200, R"({"choices":[{"message":{"content":42}}]})"),
              Kind::Other, parse, true),
        // libcurl's failures said in Japanese without libcurl's own text; none of them shows
        // whose it is.
        fails("closed without a reply", reply_mode(Mode::CloseAtOnce), Kind::Connection,
              "サーバーから応答がありませんでした。" + later),
        fails("no reply in time", reply_mode(Mode::StallHead), Kind::Other,
              "再要約エンジンの応答が 1 秒を超えたため打ち切りました。" + same_note, false, kQuick),
        fails("body cut off by the time-out", reply_mode(Mode::StallBody, 200, R"({"choices")"),
              Kind::Other, "再要約エンジンの応答が 5 秒を超えたため打ち切りました。" + same_note,
              false, kAfterTheHead),
        // A server that streams: the pieces of the first choice, up to the end mark.
        answers(
            "streamed",
            stream({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"# 要約\n"}}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"本文 "}}]})",
                    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
            "# 要約\n本文 "),
        fails("stream without its end mark",
              stream({R"({"choices":[{"index":0,"delta":{"content":"途中"}}]})"}), Kind::Connection,
              "通信が途中で切断されました。" + later),
        about_note(fails(
            "content refused",
            stream({R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})", "[DONE]"}),
            Kind::Other, std::string(kContentRefusedText))),
        fails("error in the stream",
              stream({R"({"choices":[{"delta":{"content":"a"}}]})",
                      R"({"error":{"message":"server had an error","type":"server_error"}})"}),
              Kind::Other,
              "再要約エンジンが応答の途中でエラーを返しました。しばらくしてから再試行してください"),
        fails("blank stream", stream({R"({"choices":[{"delta":{"content":" "}}]})", "[DONE]"}),
              Kind::Other, no_result),
    };

    FakeHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(c.reply);
        auto answer = request_chat_completion(endpoint_at(server.base_url(), c.timeout), kKey,
                                              "system", "prompt", "gpt-5.4-mini");
        if (c.text) {
            ASSERT_TRUE(answer.ok()) << core::resummary_error_message(answer.error());
            EXPECT_EQ(*answer, *c.text);
            continue;
        }
        ASSERT_FALSE(answer.ok()) << *answer;
        EXPECT_EQ(answer.error().kind, c.kind);
        EXPECT_EQ(core::resummary_error_evidence(answer.error()), c.evidence);
        if (c.prefix_only) {
            EXPECT_EQ(answer.error().message.rfind(c.message, 0), 0u) << answer.error().message;
            EXPECT_GT(answer.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(answer.error().message, c.message);
        }
        EXPECT_EQ(answer.error().message.find(kKey), std::string::npos);
    }
    EXPECT_EQ(chat_requests(server), cases.size());
    EXPECT_TRUE(elsewhere.requests().empty());

    RefusingPort refusing;
    auto refused = request_chat_completion(endpoint_at(refusing.base_url()), kKey, "s", "p", "m");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::Connection);
    EXPECT_EQ(refused.error().message,
              "サーバーに接続できません。ネットワーク接続を確認してから再試行してください");
    EXPECT_EQ(core::resummary_error_evidence(refused.error()), core::FailureEvidence::Service);
}

// The limit measures silence: an answer that keeps coming is never cut before the upper bound,
// while a server that says nothing for the silence limit is left. No other endpoint is asked.
TEST(OpenAiChatClient, ATimeLimitMeasuresSilenceUpToAnUpperBound) {
    using Mode = FakeReply::Mode;
    std::vector<std::string> pieces;
    for (int i = 0; i < 8; ++i) {
        pieces.push_back("data: " + std::string(R"({"choices":[{"delta":{"content":"x"}}]})") +
                         "\n\n");
    }
    pieces.push_back("data: [DONE]\n\n");
    struct Case {
        const char* name;
        FakeReply reply;
        std::chrono::milliseconds timeout;
        std::optional<std::string> text;  // else the failure's message
        std::string message{};
    };
    const std::string same_note =
        "同じノートで繰り返す場合は、設定で別のモデルか再要約エンジンを選んでください";
    // Each piece well inside the silence limit on a loaded machine; the whole well past it.
    const std::vector<Case> cases = {
        {"slow but streaming", vellumtrack::testing::drip(pieces, 500ms), 60s, "xxxxxxxx"},
        {"silent", reply_mode(Mode::StallHead), 60s, std::nullopt,
         "再要約エンジンから 2 秒の間、何も届かなかったため打ち切りました。しばらくしてから再試行"
         "してください。" +
             same_note},
        {"streaming past the upper bound", vellumtrack::testing::drip(pieces, 500ms), 3s,
         std::nullopt, "再要約エンジンの応答が 3 秒を超えたため打ち切りました。" + same_note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.set_reply(c.reply);
        OpenAiEndpoint endpoint = endpoint_at(server.base_url(), c.timeout);
        endpoint.silence_limit = 2s;
        auto answer = request_chat_completion(endpoint, kKey, "s", "p", "m");
        if (c.text) {
            ASSERT_TRUE(answer.ok()) << core::resummary_error_message(answer.error());
            EXPECT_EQ(*answer, *c.text);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().message, c.message);
            EXPECT_EQ(core::resummary_error_evidence(answer.error()),
                      core::FailureEvidence::Unproven);
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A quiet engine shows as waited for until its next bytes, and never after its request.
TEST(OpenAiChatClient, AQuietEngineShowsAsWaitedForUntilBytesCome) {
    const std::string piece = R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                              "\n\n";
    const struct {
        const char* name;
        FakeReply reply;
        std::vector<std::string> events;
    } cases[] = {
        // Each pause well past the sign's time, which the transfer's ticks (a second apart at
        // most) see well before the next piece.
        {"quiet twice",
         vellumtrack::testing::drip({piece, "data: [DONE]\n\n"}, 1500ms),
         {"waiting", "answered", "waiting", "answered"}},
        {"silent until cut", reply_mode(FakeReply::Mode::StallHead), {"waiting", "answered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.set_reply(c.reply);
        OpenAiEndpoint endpoint = endpoint_at(server.base_url());
        endpoint.silence_limit = 2s;
        endpoint.waiting_shown_after = 500ms;
        core::testing::RecordingProgress progress;
        OpenAiChatClient client(kKey, endpoint, &progress);
        (void)client.resummarize("s", "p", "m");
        EXPECT_EQ(progress.events, c.events);
    }
}

// The small question is a chat completion with the same key, model and address, in its own short
// limit; never the models list.
TEST(OpenAiChatClient, TheProbeIsASmallChatCompletionDownTheSamePath) {
    using Mode = FakeReply::Mode;
    const struct {
        const char* name;
        FakeReply reply;
        bool answered;
    } cases[] = {
        {"answers", reply(200, R"({"choices":[{"message":{"content":"OK"}}]})"), true},
        {"closes", reply_mode(Mode::CloseAtOnce), false},
        {"silent", reply_mode(Mode::StallHead), false},
        {"refuses the key", reply(401, ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.set_reply(c.reply);
        server.set_route("/v1/models", reply(200, R"({"data":[]})"));
        OpenAiEndpoint endpoint = endpoint_at(server.base_url(), kGenerous);
        endpoint.probe_timeout = 1s;
        OpenAiChatClient client(kKey, endpoint);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.probe("gpt-5.4-mini").ok(), c.answered);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous / 2);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request_line(), "POST /v1/chat/completions HTTP/1.1");
        EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
        const auto body = nlohmann::json::parse(requests[0].body);
        EXPECT_EQ(body["model"], "gpt-5.4-mini");
        EXPECT_EQ(body["messages"][1]["content"], "OK");
    }
}

// What an account that may not stream the model is told.
const std::string kMayNotStream =
    R"({"error":{"message":"Your organization must be verified to stream this model. Please go )"
    R"(to: https://platform.openai.com/settings/organization/general and click on Verify )"
    R"(Organization.","type":"invalid_request_error","param":"stream","code":"unsupported_value"}})";

const std::string kWholeAnswer = R"({"choices":[{"message":{"content":"要約"}}]})";

bool asked_streamed(const vellumtrack::testing::RecordedRequest& request) {
    return nlohmann::json::parse(request.body).contains("stream");
}

// A refusal's body says what was refused: known kinds in Japanese with what to do, only a
// refusal of this request's size or content the note's, and the body on one log line without
// the key.
TEST(OpenAiChatClient, ARefusalIsReadFromItsBodyAndLoggedWithoutTheKey) {
    const auto body = [](std::string_view message, std::string_view param, std::string_view code) {
        nlohmann::json error = {{"message", message}, {"type", "invalid_request_error"}};
        error["param"] = param.empty() ? nlohmann::json(nullptr) : nlohmann::json(param);
        error["code"] = code.empty() ? nlohmann::json(nullptr) : nlohmann::json(code);
        return nlohmann::json{{"error", error}}.dump();
    };
    const std::string echo = std::string("Bad request for ") + kKey + "\nsee the docs";
    const struct {
        const char* name;
        FakeReply reply;
        core::FailureEvidence evidence;
        std::string message;
        std::string logged;  // a part of the log line
    } cases[] = {
        {"streaming refused", reply(400, kMayNotStream), core::FailureEvidence::Unproven,
         std::string(kStreamingRefusedText), "param=stream"},
        {"streaming refused in words alone",
         reply(400, body("Your organization must be verified to stream this model.", "", "")),
         core::FailureEvidence::Unproven, std::string(kStreamingRefusedText), "HTTP 400"},
        {"a word that only holds stream", reply(400, body("Bad upstream value", "", "")),
         core::FailureEvidence::Unproven,
         "リクエストの内容が受け付けられませんでした（HTTPステータス 400）", "upstream"},
        {"unknown model",
         reply(404, body("The model `gpt-9` does not exist or you do not have access to it.", "",
                         "model_not_found")),
         core::FailureEvidence::Unproven, std::string(kModelUnavailableText),
         "code=model_not_found"},
        {"model the project may not use",
         reply(403, body("Project `proj_1` does not have access to model `gpt-9`", "",
                         "model_not_found")),
         core::FailureEvidence::Unproven, std::string(kModelUnavailableText), "HTTP 403"},
        {"parameter refused",
         reply(400,
               body("Unsupported parameter: 'max_tokens'", "max_tokens", "unsupported_parameter")),
         core::FailureEvidence::Unproven, parameter_refused_text("max_tokens"), "param=max_tokens"},
        {"context too long",
         reply(400, body("This model's maximum context length is 128000 tokens.", "messages",
                         "context_length_exceeded")),
         core::FailureEvidence::AboutNote, std::string(kContextTooLongText),
         "code=context_length_exceeded"},
        {"content refused",
         reply(400, body("Invalid prompt: flagged as potentially violating our usage policy", "",
                         "invalid_prompt")),
         core::FailureEvidence::AboutNote, std::string(kContentRefusedText), "invalid_prompt"},
        {"unknown, echoing the key over two lines", reply(400, body(echo, "", "")),
         core::FailureEvidence::Unproven,
         "リクエストの内容が受け付けられませんでした（HTTPステータス 400）",
         "message=Bad request for [APIキー]\\nsee the docs"},
        {"not JSON", reply(400, "<html>Bad Request</html>"), core::FailureEvidence::Unproven,
         "リクエストの内容が受け付けられませんでした（HTTPステータス 400）",
         "HTTP 400 <html>Bad Request</html>"},
        {"a large body, read only in part", reply(400, body(std::string(1 << 20, 'x'), "", "")),
         core::FailureEvidence::Unproven,
         "リクエストの内容が受け付けられませんでした（HTTPステータス 400）", "HTTP 400 {"},
        {"an error chunk echoing the key",
         stream({R"({"choices":[{"delta":{"content":"a"}}]})",
                 nlohmann::json{{"error", {{"message", echo}, {"type", "server_error"}}}}.dump()}),
         core::FailureEvidence::Unproven, std::string(kStreamErrorText),
         "Bad request for [APIキー]\\nsee the docs"},
    };
    FakeHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(c.reply);
        ::testing::internal::CaptureStderr();
        auto answer = request_chat_completion(endpoint_at(server.base_url()), kKey, "system",
                                              "prompt", "gpt-5.4-mini");
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, ResummaryError::Kind::Other);
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_EQ(core::resummary_error_evidence(answer.error()), c.evidence);
        EXPECT_TRUE(log.starts_with("[resummary] OpenAI: ")) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(kKey), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        // The tag, and the mark of the cut with the whole text's length.
        EXPECT_LE(log.size(), kLogLineLimit + 40);
    }
}

// Once the service refuses the streaming, the refused question is asked again whole and so is
// every later one, still cut when the engine falls silent.
TEST(OpenAiChatClient, AnAccountThatMayNotStreamIsAskedForWholeAnswersFromThenOn) {
    FakeHttpServer server;
    server.set_reply_for_body(R"("stream":true)", reply(400, kMayNotStream));
    server.set_reply(reply(200, kWholeAnswer));
    OpenAiChatClient client(kKey, endpoint_at(server.base_url()));
    for (int note = 0; note < 2; ++note) {
        auto answer = client.resummarize("s", "p", "m");
        ASSERT_TRUE(answer.ok()) << core::resummary_error_message(answer.error());
        EXPECT_EQ(*answer, "要約");
    }
    auto control = client.probe("m");
    ASSERT_TRUE(control.ok()) << core::resummary_error_message(control.error());
    EXPECT_FALSE(control->adapted);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(asked_streamed(requests[0]));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_FALSE(asked_streamed(requests[i])) << i;
    }

    FakeHttpServer silent;
    silent.set_reply_for_body(R"("stream":true)", reply(400, kMayNotStream));
    silent.set_reply(reply_mode(FakeReply::Mode::StallHead));
    OpenAiEndpoint endpoint = endpoint_at(silent.base_url());
    endpoint.silence_limit = 1s;
    auto cut = OpenAiChatClient(kKey, endpoint).resummarize("s", "p", "m");
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().message.starts_with("再要約エンジンから 1 秒の間、何も届かなかった"))
        << cut.error().message;
    EXPECT_EQ(silent.requests().size(), 2u);
}

// The control asks as the run asks: streamed, until a refusal of the streamed question is met
// by a whole answer, when the client goes on with whole answers and says it adapted.
TEST(OpenAiChatClient, TheControlAdaptsWhenOnlyAWholeAnswerComes) {
    const FakeReply refused_unnamed =
        reply(400, R"({"error":{"message":"This model is not available in this mode for your )"
                   R"(organization.","type":"invalid_request_error","param":null,"code":null}})");
    const struct {
        const char* name;
        std::optional<FakeReply> streamed;  // the reply to a streamed question, else `whole`
        FakeReply whole;
        std::optional<bool> adapted;  // none: the control fails
        std::size_t requests;
        bool streams_after;
    } cases[] = {
        {"answers streamed", std::nullopt,
         stream({R"({"choices":[{"delta":{"content":"OK"}}]})", "[DONE]"}), false, 1, true},
        {"streaming refused by name", reply(400, kMayNotStream), reply(200, kWholeAnswer), true, 2,
         false},
        {"refused without a name", refused_unnamed, reply(200, kWholeAnswer), true, 2, false},
        {"refused either way", std::nullopt, refused_unnamed, std::nullopt, 2, true},
        {"key refused", std::nullopt, reply(401, ""), std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        if (c.streamed) {
            server.set_reply_for_body(R"("stream":true)", *c.streamed);
        }
        server.set_reply(c.whole);
        OpenAiChatClient client(kKey, endpoint_at(server.base_url()));
        auto control = client.probe("m");
        EXPECT_EQ(control.ok(), c.adapted.has_value());
        if (control.ok() && c.adapted) {
            EXPECT_EQ(control->adapted, *c.adapted);
        }
        EXPECT_EQ(server.requests().size(), c.requests);
        (void)client.resummarize("s", "p", "m");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests + 1);
        EXPECT_EQ(asked_streamed(requests.back()), c.streams_after);
    }
}

TEST(OpenAiKeyCheck, MapsStatusesAndFailures) {
    using Mode = FakeReply::Mode;
    const std::string invalid = "APIキーが無効です";
    const std::string unreachable = "OpenAI への接続を確認できませんでした";
    FakeHttpServer elsewhere;
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<std::string> error;  // nullopt: the key is accepted
        std::chrono::milliseconds timeout = kGenerous;
    };
    const std::vector<Case> cases = {
        {"200", reply(200, R"({"data":[]})"), std::nullopt},
        {"204", reply(204, ""), std::nullopt},
        {"401", reply(401, ""), invalid},
        {"403", reply(403, ""), invalid},
        {"redirect not followed",
         reply(302, "", "Location: " + elsewhere.base_url() + "/v1/models\r\n"), unreachable},
        {"404", reply(404, ""), unreachable},
        {"429", reply(429, ""), unreachable},
        {"500", reply(500, ""), unreachable},
        {"closed without a reply", reply_mode(Mode::CloseAtOnce), unreachable},
        {"no reply in time", reply_mode(Mode::StallHead), unreachable, kQuick},
    };
    FakeHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(c.reply);
        auto checked = check_api_key(endpoint_at(server.base_url(), c.timeout), kKey);
        if (c.error) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked.ok()) << checked.error();
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    RefusingPort refusing;
    auto refused = check_api_key(endpoint_at(refusing.base_url()), kKey);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), unreachable);
}

TEST(OpenAiClient, KeyThatCannotStandInAHeaderIsRefusedBeforeAnyRequest) {
    FakeHttpServer server;
    server.set_reply(reply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    const auto endpoint = endpoint_at(server.base_url());
    for (const std::string& key :
         {std::string("sk-a\r\nX-Injected: 1"), std::string("sk-a\nb"), std::string("sk-\0b", 5),
          std::string("sk-\tb"), std::string("sk-\x7f")}) {
        auto checked = check_api_key(endpoint, key);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), "OpenAI への接続を確認できませんでした");

        auto answer = request_chat_completion(endpoint, key, "s", "p", "m");
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, ResummaryError::Kind::Connection);
        EXPECT_EQ(answer.error().message.find(key), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiClient, BaseUrlFromTheEnvironmentOnlyWhenTheKeyStaysSafe) {
    const std::string fallback = "https://api.openai.com";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, fallback},
        {"", fallback},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:1234", "http://localhost:1234"},
        {"http://[::1]:99/", "http://[::1]:99"},
        {"https://gateway.example/openai/", "https://gateway.example/openai"},
        {"http://gateway.example", fallback},
        {"http://127.0.0.1.example.com", fallback},
        {"https://user:secret@gateway.example", fallback},
        {"https://gateway.example/?a=1", fallback},
        {"ftp://127.0.0.1", fallback},
        {"not a url", fallback},
    };
    for (const auto& [configured, expected] : cases) {
        EXPECT_EQ(resolve_openai_base_url(configured), expected)
            << (configured ? configured : "(unset)");
    }
}

}  // namespace
}  // namespace vellumtrack::app

#include "openai_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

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
        std::string(kLongText, 'a') + "\\n末尾\xEF\xBF\xBD\"}]}";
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
    core::Blame blame = core::Blame::Note;  // whose failure it is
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
    c.blame = core::Blame::Elsewhere;
    return c;
}

TEST(OpenAiChatClient, MapsEveryKindOfReply) {
    using Kind = ResummaryError::Kind;
    using Mode = FakeReply::Mode;
    const std::string no_result = "応答に再要約結果が含まれていません";
    const std::string parse = "応答の解析に失敗しました: ";
    const std::string later = "しばらくしてから再試行してください";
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
        fails("400", reply(400, ""), Kind::Other,
              "リクエストの内容が受け付けられませんでした（HTTPステータス 400）"),
        fails("413", reply(413, ""), Kind::Other,
              "このノートの文章が大きすぎて受け付けられませんでした（HTTPステータス 413）"),
        fails("422", reply(422, ""), Kind::Other,
              "リクエストの内容を処理できませんでした（HTTPステータス 422）"),
        engine_wide(
            fails("404", reply(404, ""), Kind::Other,
                  "モデルまたは接続先が見つかりません（HTTPステータス 404）。設定のモデル名を"
                  "確認してください")),
        engine_wide(fails("500", reply(500, "oops"), Kind::Other,
                          "サーバー内部でエラーが発生しました（HTTPステータス 500）。" + later)),
        engine_wide(fails("503", reply(503, ""), Kind::Other,
                          "サービスが一時的に利用できません（HTTPステータス 503）。" + later)),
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
        // With the models list failing alike, libcurl's failures are the engine's, said in
        // Japanese without libcurl's own text.
        engine_wide(fails("closed without a reply", reply_mode(Mode::CloseAtOnce), Kind::Connection,
                          "サーバーから応答がありませんでした。" + later)),
        engine_wide(fails("no reply in time", reply_mode(Mode::StallHead), Kind::Connection,
                          "サーバーが時間内に応答しませんでした。" + later, false, kQuick)),
        // The models list's head arrives, and that is all it takes to answer.
        fails("body cut off by the time-out", reply_mode(Mode::StallBody, 200, R"({"choices")"),
              Kind::Other, "このノートの再要約が制限時間内に終わりませんでした", false,
              kAfterTheHead),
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
        EXPECT_EQ(core::resummary_error_blame(answer.error()), c.blame);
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
}

// A time-out, an empty reply or a dropped connection may be this note's alone: the models list,
// asked with the same key and address within a short limit, decides whose failure it is. A
// failure that never reached a working server, or a status the service answers, asks nothing.
TEST(OpenAiChatClient, TheModelsListDecidesWhoseASlowOrBrokenAnswerIs) {
    using Kind = ResummaryError::Kind;
    using Mode = FakeReply::Mode;
    const std::string later = "しばらくしてから再試行してください";
    struct Case {
        const char* name;
        FakeReply chat;
        FakeReply models;
        Kind kind;
        std::string message;
        core::Blame blame;
    };
    const FakeReply listed = reply(200, R"({"data":[]})");
    const std::vector<Case> cases = {
        {"slow answer, engine up", reply_mode(Mode::StallHead), listed, Kind::Other,
         "このノートの再要約が制限時間内に終わりませんでした", core::Blame::Note},
        {"empty reply, engine up", reply_mode(Mode::CloseAtOnce), listed, Kind::Other,
         "このノートの再要約でサーバーから応答がありませんでした", core::Blame::Note},
        {"slow answer, models list silent too", reply_mode(Mode::StallHead),
         reply_mode(Mode::StallHead), Kind::Connection,
         "サーバーが時間内に応答しませんでした。" + later, core::Blame::Elsewhere},
        {"empty reply, models list empty too", reply_mode(Mode::CloseAtOnce),
         reply_mode(Mode::CloseAtOnce), Kind::Connection,
         "サーバーから応答がありませんでした。" + later, core::Blame::Elsewhere},
        {"empty reply, models list 503", reply_mode(Mode::CloseAtOnce), reply(503, ""),
         Kind::Connection, "サーバーから応答がありませんでした。" + later, core::Blame::Elsewhere},
        {"slow answer, key refused since", reply_mode(Mode::StallHead), reply(401, ""), Kind::Auth,
         "", core::Blame::Elsewhere},
        {"empty reply, rate limited since", reply_mode(Mode::CloseAtOnce), reply(429, ""),
         Kind::UsageLimit, "", core::Blame::Elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.set_reply(c.chat);
        server.set_route("/v1/models", c.models);
        // Each time-out only ends a wait whose outcome is known; a local answer beats it.
        OpenAiEndpoint endpoint = endpoint_at(server.base_url(), 2s);
        endpoint.probe_timeout = 2s;
        auto answer = request_chat_completion(endpoint, kKey, "s", "p", "m");
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, c.kind);
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_EQ(core::resummary_error_blame(answer.error()), c.blame);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].request_line(), "GET /v1/models HTTP/1.1");
        EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kKey);
    }

    FakeHttpServer unavailable;
    unavailable.set_reply(reply(503, ""));
    unavailable.set_route("/v1/models", listed);
    ASSERT_FALSE(request_chat_completion(endpoint_at(unavailable.base_url()), kKey, "s", "p", "m"));
    EXPECT_EQ(unavailable.requests().size(), 1u) << "the service said so itself";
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

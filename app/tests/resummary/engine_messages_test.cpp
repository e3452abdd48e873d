#include "engine_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "codex_client.hpp"
#include "fake_http_server.hpp"
#include "openai_client.hpp"

namespace vellumtrack::app {
namespace {

using namespace std::chrono_literals;
using core::ResummaryError;
using vellumtrack::testing::FakeHttpServer;
using vellumtrack::testing::FakeReply;

// The message a failed note shows, and the reason a run ends with, are the display text of the
// engine's failure: what happened and what to do, in Japanese, with no library's own text.
TEST(EngineMessages, EachFailureSaysWhatHappenedAndWhatToDo) {
    FakeHttpServer server;
    vellumtrack::testing::RefusingPort refusing;
    const auto openai = [&server](FakeReply reply) {
        return [&server, reply] {
            server.set_reply(reply);
            return request_chat_completion(OpenAiEndpoint{server.base_url(), 20s}, "sk-x", "s", "p",
                                           "m")
                .error();
        };
    };
    FakeReply empty_reply;
    empty_reply.mode = FakeReply::Mode::CloseAtOnce;
    const struct {
        const char* label;
        std::function<ResummaryError()> failure;
        std::string shown;
    } cases[] = {
        {"503", openai(vellumtrack::testing::respond(503)),
         "再要約に失敗しました: サービスが一時的に利用できません（HTTPステータス "
         "503）。しばらくしてから再試行してください"},
        {"502", openai(vellumtrack::testing::respond(502)),
         "再要約に失敗しました: サーバーの中継でエラーが発生しました（HTTPステータス "
         "502）。しばらくしてから再試行してください"},
        {"413", openai(vellumtrack::testing::respond(413)),
         "再要約に失敗しました: "
         "このノートの文章が大きすぎて受け付けられませんでした（HTTPステータス "
         "413）"},
        {"401", openai(vellumtrack::testing::respond(401)),
         "再要約エンジンの認証に失敗しました。認証設定を確認してください"},
        {"429", openai(vellumtrack::testing::respond(429)),
         "利用上限に達しました。しばらく時間を置いて再試行するか、設定で別の再要約エンジンに切り替"
         "え"
         "てください"},
        {"empty reply", openai(empty_reply),
         "再要約エンジンへの接続に失敗しました: "
         "サーバーから応答がありませんでした。しばらくしてから再試行してください"},
        {"refused",
         [&refusing] {
             return request_chat_completion(OpenAiEndpoint{refusing.base_url(), 20s}, "sk-x", "s",
                                            "p", "m")
                 .error();
         },
         "再要約エンジンへの接続に失敗しました: "
         "サーバーに接続できません。ネットワーク接続を確認してから再試行してください"},
        {"Codex 401",
         [] {
             return classify_codex_failure(
                 "unexpected status 401 Unauthorized: Incorrect API key provided");
         },
         "再要約エンジンの認証に失敗しました。ターミナルで `codex login` "
         "を実行してサインインし直してから再試行してください"},
        {"Codex region refused",
         [] { return classify_codex_failure("unexpected status 403 Forbidden: Country"); },
         "再要約エンジンの認証に失敗しました。認証設定を確認してください"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::resummary_error_message(c.failure()), c.shown) << c.label;
    }
}

}  // namespace
}  // namespace vellumtrack::app

/*
 * Exercises storing and removing the OpenAI API key on an in-memory key store. The table test
 * passes its own check and records which key it was given; the next test leaves the check out, so
 * the default one goes to a fake HTTP server named through the environment. Both begin with an old
 * key in the store, so a refused key shows as the old one still being there.
 */
#include "api_key_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "memory_key_store.hpp"
#include "openai_client.hpp"

namespace vellumtrack::app {
namespace {

using testing::MemoryKeyStore;

TEST(SetOpenAiApiKey, ChecksTheTrimmedKeyBeforeStoringIt) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> check_failure;
        std::optional<std::string> save_failure;
        std::optional<std::string> checked;  // the key the check saw; nullopt: no check
        std::optional<std::string> error;
        std::string stored_after;
    };
    // U+3000 is the ideographic space. Trimming ASCII whitespace alone would leave it in the first
    // two inputs, so the blank one would reach the check.
    const std::vector<Case> cases = {
        {"blank", " \t\u3000\n", {}, {}, std::nullopt, "APIキーを入力してください", "sk-old"},
        {"accepted, replaces", " \u3000sk-new \n", {}, {}, "sk-new", std::nullopt, "sk-new"},
        {"rejected", "sk-bad", "APIキーが無効です", {}, "sk-bad", "APIキーが無効です", "sk-old"},
        {"unreachable",
         "sk-new",
         "OpenAI への接続を確認できませんでした",
         {},
         "sk-new",
         "OpenAI への接続を確認できませんでした",
         "sk-old"},
        {"store fails",
         "sk-new",
         {},
         "APIキーの保存に失敗しました",
         "sk-new",
         "APIキーの保存に失敗しました",
         "sk-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeyStore store;
        store.key = "sk-old";
        store.save_failure = c.save_failure;
        // Made anew for each case, so a check that is not called leaves nullopt, as the blank case
        // expects.
        std::optional<std::string> checked;
        auto check = [&](const std::string& key) -> core::Status<std::string> {
            checked = key;
            if (c.check_failure) {
                return core::err(*c.check_failure);
            }
            return {};
        };
        auto result = set_openai_api_key(store, check, c.input);
        EXPECT_EQ(checked, c.checked);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        EXPECT_EQ(store.key, c.stored_after);
    }
}

TEST(SetOpenAiApiKey, ChecksAgainstTheConfiguredServer) {
    vellumtrack::testing::FakeHttpServer server;
    // Has to be set before the commands run, since the calls below name no server themselves.
    ASSERT_EQ(::setenv(kOpenAiBaseUrlVariable, server.base_url().c_str(), 1), 0);
    MemoryKeyStore store;
    store.key = "sk-old";

    server.set_reply({vellumtrack::testing::FakeReply::Mode::Respond, 401, "", ""});
    auto rejected = set_openai_api_key(store, " sk-live ");
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "APIキーが無効です");
    EXPECT_EQ(store.key, "sk-old");

    server.set_reply({vellumtrack::testing::FakeReply::Mode::Respond, 200, "{}", ""});
    ASSERT_TRUE(set_openai_api_key(store, " sk-live ").ok());
    EXPECT_EQ(store.key, "sk-live");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The spaces around the input must be gone before the check as well as before the store.
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-live");
    ::unsetenv(kOpenAiBaseUrlVariable);
}

TEST(ClearOpenAiApiKey, RemovesTheKeyAndToleratesNone) {
    MemoryKeyStore store;
    // An empty store counts as success, so clearing twice is no error.
    EXPECT_TRUE(clear_openai_api_key(store).ok());

    store.key = "sk-old";
    EXPECT_TRUE(clear_openai_api_key(store).ok());
    EXPECT_EQ(store.key, std::nullopt);

    // The clear above removed the key; a failing delete needs one that it can leave in place.
    store.key = "sk-old";
    store.delete_failure = "APIキーの削除に失敗しました";
    auto failed = clear_openai_api_key(store);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "APIキーの削除に失敗しました");
    EXPECT_EQ(store.key, "sk-old");
}

}  // namespace
}  // namespace vellumtrack::app

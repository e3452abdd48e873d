/*
 * Checks how a command call hands over its arguments and how it is answered. The argument tests
 * build calls with call_with and compare both the typed values and the exact error texts, which
 * carry the key and the command name. The Responder tests give it a RecordingSink, which writes
 * each answer into a vector owned by the test, so the number of answers can be counted after the
 * responders are gone. The last test fixes the wording of the refusal texts.
 */
#include "desktop/invoke.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellumtrack::desktop {
namespace {

using nlohmann::json;

struct Answer {
    bool ok;
    json value;
};

// Keeps a plain pointer to the test's vector, so the vector must be declared before the responder
// and outlive it. The push takes no lock: the threaded test depends on finish being reached by one
// thread only.
class RecordingSink : public detail::ReplySink {
  public:
    explicit RecordingSink(std::vector<Answer>* answers) : answers_(answers) {}
    void finish(bool ok, std::string value_json) override {
        answers_->push_back({ok, json::parse(value_json)});
    }

  private:
    std::vector<Answer>* answers_;
};

Invocation call_with(json args) {
    Invocation call;
    call.command = "start_download_watch";
    call.args = std::move(args);
    return call;
}

TEST(InvocationArgs, ReadsTypedArgumentsWithThePageSideTexts) {
    Invocation call = call_with({{"dir", "/tmp"}, {"stableMs", 1500}, {"flag", true}});
    EXPECT_EQ(*call.arg<std::string>("dir"), "/tmp");
    EXPECT_EQ(*call.arg<std::uint64_t>("stableMs"), 1500u);
    EXPECT_TRUE(*call.arg<bool>("flag"));

    // A missing key is an error and not a default value. The text names the key twice, once in the
    // common prefix and once in the reason.
    auto missing = call.arg<std::string>("apiKey");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `apiKey` for command `start_download_watch`: command "
              "start_download_watch missing required key apiKey");

    struct WrongType {
        json value;
        const char* reason;
    };
    // No conversion is attempted: the string "1500" is refused although it spells a number, and
    // 7.5 is not rounded.
    const WrongType cases[] = {
        {"1500", "invalid type: string \"1500\", expected an unsigned integer"},
        {-7, "invalid type: integer `-7`, expected an unsigned integer"},
        {7.5, "invalid type: floating point `7.5`, expected an unsigned integer"},
        {nullptr, "invalid type: null, expected an unsigned integer"},
    };
    for (const auto& c : cases) {
        Invocation wrong = call_with({{"stableMs", c.value}});
        auto value = wrong.arg<std::uint64_t>("stableMs");
        ASSERT_FALSE(value) << c.value.dump();
        EXPECT_EQ(
            value.error(),
            std::string("invalid args `stableMs` for command `start_download_watch`: ") + c.reason);
    }
    // The result converts to false when reading failed, whatever the argument's value. The number
    // 1 is no boolean, and 300 is beyond the 255 a uint8_t can hold.
    EXPECT_FALSE(call_with({{"flag", 1}}).arg<bool>("flag"));
    EXPECT_FALSE(call_with({{"n", 300}}).arg<std::uint8_t>("n"));
    EXPECT_EQ(*call_with({{"n", -3}}).arg<int>("n"), -3);
}

TEST(InvocationArgs, OptionalArgumentsTreatNullAsAbsent) {
    // The outer dereference takes the successful result and the inner value is the empty optional,
    // so an absent key and a null are both successes.
    EXPECT_EQ(*call_with(json::object()).optional_arg<bool>("forceVisible"), std::nullopt);
    EXPECT_EQ(*call_with({{"forceVisible", nullptr}}).optional_arg<bool>("forceVisible"),
              std::nullopt);
    EXPECT_EQ(*call_with({{"forceVisible", true}}).optional_arg<bool>("forceVisible"), true);
    // Optional covers absence only; a value of the wrong type is still an error.
    auto wrong = call_with({{"stableMs", "x"}}).optional_arg<std::uint64_t>("stableMs");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("invalid args `stableMs`"), std::string::npos);
}

TEST(Responder, AnswersExactlyOnceFromAnyThread) {
    std::vector<Answer> answers;
    {
        // The inner scope destroys both responders before the answers are counted, so the count
        // also shows that dropping an answered call adds no rejection.
        Responder responder("cmd", std::make_unique<RecordingSink>(&answers));
        Responder copy = responder;
        std::vector<std::thread> threads;
        std::atomic<int> firsts{0};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // Odd threads resolve through the copy and even ones reject through the original.
                // Just one of the eight gets true, which requires both objects to share one
                // answered state.
                if (i % 2 ? copy.resolve(i) : responder.reject(i)) {
                    ++firsts;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(firsts.load(), 1);
        EXPECT_TRUE(responder.answered());
    }
    EXPECT_EQ(answers.size(), 1u);
}

TEST(Responder, ACallWhoseRespondersAreDroppedIsRejected) {
    std::vector<Answer> answers;
    { Responder responder("lost_command", std::make_unique<RecordingSink>(&answers)); }
    // Nobody answered here, so the rejection comes from destroying the last responder, and the
    // page is not left waiting.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].value, "command lost_command ended without an answer");
}

TEST(RefusalTexts, AreTheFrameworkForms) {
    EXPECT_EQ(not_allowed_text("load_settings"), "Command load_settings not allowed by ACL");
    EXPECT_EQ(not_found_text("x"), "Command x not found");
    EXPECT_EQ(invalid_args_text("k", "c", "why"), "invalid args `k` for command `c`: why");
}

}  // namespace
}  // namespace vellumtrack::desktop

/*
 * Exercises the bridge that runs scripts in the HiNotes page and collects the answers. bridge_eval
 * opens a numbered request, fills the wrapper and hands the script to the window; the page's
 * answer returns through a command or a window title, and its number picks the request to wake.
 * Probe reports use the same two channels but are passed on as events. FakeWindow plays the page
 * and the worker threads, so a test decides when an answer arrives and when queued work runs. The
 * PageJson tests check the reader's time and memory.
 */
#include "hinotes_bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_dispatcher.hpp"
#include "peak_memory.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Small stand-ins for the embedded wrappers: enough to find the request number and the body.
constexpr std::string_view kBridgeWrapper =
    "ID=__REQUEST_ID__;P='__BRIDGE_TITLE_PREFIX__';\n__BODY__";
// This wrapper has no request number, so request_id_in cannot be used on its script: std::stoull
// would throw on the text it finds there.
constexpr std::string_view kProbeWrapper = "P='__PROBE_TITLE_PREFIX__'; probe();";

// Relies on the script starting with "ID=", as kBridgeWrapper does: the three characters are
// skipped and the digits up to the first semicolon are read. "ID=42;P=..." gives 42.
std::uint64_t request_id_in(const std::string& script) {
    return std::stoull(script.substr(3, script.find(';') - 3));
}

// Each {id} in the pattern is replaced, so a pattern may also repeat the number inside its value.
std::string answer_text(const std::string& pattern, std::uint64_t id) {
    return core::replace_all(pattern, "{id}", std::to_string(id));
}

// The HiNotes window as the bridge sees it. `on_evaluate` plays the page.
class FakeWindow final : public HinotesWindowPort {
  public:
    std::function<core::Status<EvalFailure>(const std::string&)> on_evaluate;
    std::optional<std::string> emit_failure;

    core::Status<EvalFailure> evaluate_in_hinotes(const std::string& script,
                                                  std::chrono::milliseconds) override {
        {
            // The lock covers only the recording. on_evaluate runs after it is released, so a
            // handler may block or call scripts() without a deadlock, and several callers can be
            // inside their handlers at once.
            std::lock_guard<std::mutex> held(mutex_);
            scripts_.push_back(script);
        }
        if (on_evaluate) {
            return on_evaluate(script);
        }
        // With no handler the script counts as delivered and the page stays silent.
        return {};
    }

    // Work handed off the calling thread runs at once, unless it is held for the test to run.
    void run_off_main(std::function<void()> work) override {
        // Held work keeps its order of arrival, which lets a test look at the state before any of
        // it has been read.
        if (hold_work) {
            held_work.push_back(std::move(work));
        } else {
            work();
        }
    }

    void run_held_work() {
        while (!held_work.empty()) {
            // The item is taken off the queue before it runs, so work that queues more work is
            // also handled by this loop.
            auto work = std::move(held_work.front());
            held_work.pop_front();
            work();
        }
    }

    core::Status<std::string> emit_dom_probe(const Json& payload) override {
        // A set failure is returned before the event is recorded, so events holds only what was
        // really sent.
        if (emit_failure) {
            return core::err(*emit_failure);
        }
        events.push_back(core::compact_json(payload));
        return {};
    }

    std::vector<std::string> scripts() {
        // Returns a copy made under the lock, so the caller can walk it while other threads go on
        // evaluating.
        std::lock_guard<std::mutex> held(mutex_);
        return scripts_;
    }

    std::vector<std::string> events;
    bool hold_work = false;
    std::deque<std::function<void()>> held_work;

  private:
    // Guards scripts_ alone, because evaluate_in_hinotes is the call that tests make from several
    // threads at once. The public members are left to the test's own thread.
    std::mutex mutex_;
    std::vector<std::string> scripts_;
};

class BridgeTest : public ::testing::Test {
  protected:
    // The page answers at once, through the command, with `pattern` ("{id}" for its number).
    void page_answers(std::string pattern) {
        // The answer is delivered inside the evaluate call, before bridge_eval starts to wait, so
        // the request must keep an answer that comes early. The pattern is captured by value
        // because the handler outlives this call.
        window_.on_evaluate = [this,
                               pattern](const std::string& script) -> core::Status<EvalFailure> {
            accept_bridge_result(state_, answer_text(pattern, request_id_in(script)));
            return {};
        };
    }

    BridgeState state_;
    FakeWindow window_;
    std::ostringstream log_;
    // Members are built in the order they are declared, so the bridge comes after the state,
    // window and log it is given.
    HinotesBridge bridge_{state_, window_, kBridgeWrapper, kProbeWrapper, log_};
};

// A page that never saw a request cannot name its number: not 1, not the one after the last.
TEST_F(BridgeTest, RequestNumbersCannotBeGuessedAndWaitingOnesNeverShareOne) {
    std::mutex mutex;
    // Keeping the requests here keeps them open: a request stops being pending when it is
    // destroyed.
    std::vector<BridgeState::Request> waiting;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The number is drawn outside the test's lock, so the eight threads really do
                // compete inside open_request.
                BridgeState::Request request = state_.open_request();
                std::lock_guard<std::mutex> held(mutex);
                waiting.push_back(std::move(request));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::uint64_t> seen;
    std::size_t small = 0;
    for (const BridgeState::Request& request : waiting) {
        seen.insert(request.id());
        // Exact as a number of the page.
        EXPECT_GT(request.id(), 0u);
        EXPECT_LT(request.id(), std::uint64_t{1} << 53);
        small += request.id() < 1'000'000 ? 1 : 0;
    }
    // Eight threads with 200 requests each make 1600, and a number handed out twice would leave
    // the set smaller.
    EXPECT_EQ(seen.size(), 1600u);
    EXPECT_EQ(state_.pending_count(), 1600u);
    // One number below a million is tolerated as a lucky draw from the range below 2^53; a counter
    // starting near zero would put all 1600 there.
    EXPECT_LT(small, 2u);
    std::size_t next_ones = 0;
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        // Neighbours in the list often come from the same thread, so a plain counter would show up
        // here as many steps of one.
        next_ones += waiting[i].id() == waiting[i - 1].id() + 1 ? 1 : 0;
    }
    EXPECT_EQ(next_ones, 0u);
    // Destroying the requests, without any answer, must be enough to take them off the pending
    // list.
    waiting.clear();
    EXPECT_EQ(state_.pending_count(), 0u);
}

TEST_F(BridgeTest, EvaluatesTheFilledWrapperAndReadsEachKindOfAnswer) {
    struct Case {
        std::string answer;
        std::optional<std::string> value;  // the answer's value as compact JSON, or
        std::string script_error;          // the page's failure text
    };
    // The cases fix the reading rules. Keys may come in any order, a missing value reads as null,
    // and only the boolean true counts as success. A repeated key keeps its first place but takes
    // its last value, so b, a, b comes out as b, a; the last case relies on this for the id, where
    // 1 is replaced by the real number.
    const std::vector<Case> cases = {
        {R"({"id":{id},"ok":true,"value":{"phase":"note-list","n":[1,2]}})",
         R"({"phase":"note-list","n":[1,2]})", ""},
        {R"({"id":{id},"ok":true})", "null", ""},
        {R"({"value":"late keys","ok":true,"id":{id}})", R"("late keys")", ""},
        {R"({"id":{id},"ok":false,"value":"契約スクリプトが注入されていない"})", std::nullopt,
         "契約スクリプトが注入されていない"},
        {R"({"id":{id},"ok":"true"})", std::nullopt, "null"},
        {R"({"id":{id},"ok":1,"value":true})", std::nullopt, "true"},
        {R"({"id":{id},"value":{"b":1,"a":[null]}})", std::nullopt, R"({"b":1,"a":[null]})"},
        {R"({"id":{id},"ok":true,"value":{"b":1,"a":2,"b":{"c":3}}})", R"({"b":{"c":3},"a":2})",
         ""},
        {R"( { "id" : 1 , "ok" : true , "value" : [ "]}" , {} ] , "id" : {id} } )", R"(["]}",{}])",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        page_answers(c.answer);
        auto answer =
            bridge_eval(bridge_, "return contract.detectPhase(document, location.href);", 5s);
        if (c.value) {
            ASSERT_TRUE(answer.ok()) << answer.error().text;
            EXPECT_EQ(core::compact_json(*answer), *c.value);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, BridgeError::Kind::Script);
            // A failure value that is a string is used as it is; any other value becomes compact
            // JSON, so a missing one reads "null".
            EXPECT_EQ(answer.error().text, c.script_error);
        }
        // Success and script failure must both close the request.
        EXPECT_EQ(state_.pending_count(), 0u);
    }
    // The whole script is compared, which shows that the number, the title prefix with its closing
    // space, and the body each landed in their own placeholder.
    const std::string last = window_.scripts().back();
    EXPECT_EQ(
        last,
        "ID=" + std::to_string(request_id_in(last)) +
            ";P='VELLUMTRACK_BRIDGE ';\nreturn contract.detectPhase(document, location.href);");
}

TEST_F(BridgeTest, AnswersWithoutAUsableNumberAreDroppedAndTheRequestTimesOut) {
    // 200 nested arrays are well beyond the 128 levels the reader accepts.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The number must be written as a plain non-negative integer. A fraction, an exponent, a sign
    // or quotes spoil it even where the value would be equal, and 184467440737095516160 is ten
    // times 2^64, so it does not fit 64 bits. The others have no number, broken or too deeply
    // nested JSON, or a number that belongs to no open request.
    const std::vector<std::string> unusable = {
        R"({"id":{id}.0,"ok":true,"value":1})",
        R"({"id":-{id},"ok":true,"value":1})",
        R"({"id":"{id}","ok":true,"value":1})",
        R"({"id":{id}e0,"ok":true,"value":1})",
        R"({"id":184467440737095516160,"ok":true})",
        R"({"ok":true,"value":1})",
        R"([{id},true,1])",
        R"({"id":{id},"ok":true,"value":1)",
        R"({"id":999999,"ok":true,"value":1})",
        R"({"id":{id},"ok":true,"value":)" + deep + "}",
        "",
    };
    for (const std::string& pattern : unusable) {
        SCOPED_TRACE(pattern);
        page_answers(pattern);
        // Each pattern has to run into the time limit, so the limit is kept short.
        auto answer = bridge_eval(bridge_, "return 1;", 20ms);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, BridgeError::Kind::Timeout);
        EXPECT_EQ(state_.pending_count(), 0u);
    }
    // Nesting up to the limit is an ordinary answer.
    const std::string limit =
        std::string(kMaxPageJsonDepth - 1, '[') + std::string(kMaxPageJsonDepth - 1, ']');
    // The answer object is itself one level, so kMaxPageJsonDepth - 1 arrays inside it reach the
    // limit exactly: 127 + 1 = 128.
    page_answers(R"({"id":{id},"ok":true,"value":)" + limit + "}");
    auto answer = bridge_eval(bridge_, "return 1;", 5s);
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(core::compact_json(*answer), limit);
}

// An object of n members, each key its own.
std::string object_of(std::size_t members) {
    // Two members give {"k0":0,"k1":0}, and none give {}.
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
        text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    return text + "}";
}

// The CPU time of this thread, which a loaded machine stretches far less than the wall clock.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Growth is judged, not speed: beside each reading of the large object, the library's own reader,
// whose time grows with n log n, reads the same text as a control, and each keeps its best of a
// few runs. Both build objects of the same size from the same bytes, so a machine busy enough to
// slow the one slows the other too. A reader whose time grows with the square of the members
// takes hundreds of times as long as the control at this size; a linear one about as long.
TEST(PageJson, ReadingTimeGrowsLinearlyWithTheMembers) {
    constexpr std::size_t kMembers = 80'000;
    const std::string text = object_of(kMembers);
    auto parsed = parse_page_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->size(), kMembers);
    EXPECT_EQ(parsed->begin().key(), "k0");
    // The first and last keys show that the members kept the order of the text; a reader that
    // sorted them would end with k9999.
    EXPECT_EQ((--parsed->end()).key(), "k79999");

    const auto seconds_for = [](const auto& read) {
        const double start = thread_cpu_seconds();
        read();
        return thread_cpu_seconds() - start;
    };
    double best_ours = std::numeric_limits<double>::max();
    double best_control = std::numeric_limits<double>::max();
    // Outside load can only add time to a run, so the smallest of five readings is the closest to
    // the real cost. The two readers take turns, so a slow spell tends to hit both.
    for (int run = 0; run < 5; ++run) {
        best_ours = std::min(best_ours, seconds_for([&] { EXPECT_TRUE(parse_page_json(text)); }));
        best_control =
            std::min(best_control,
                     seconds_for([&] { EXPECT_EQ(nlohmann::json::parse(text).size(), kMembers); }));
    }
    const double ratio = best_ours / best_control;
    // The bound of ten lies well above the ratio near one of a linear reader and well below the
    // hundreds of a quadratic one.
    EXPECT_LT(ratio, 10.0) << kMembers << " members took " << ratio
                           << " times as long as the control";
}

TEST_F(BridgeTest, AnswersLongerThanTheLimitAreRefusedOnEveryChannel) {
    // The size includes both quotes, so it must be at least 2; string_of(5) gives three letters
    // between quotes.
    const auto string_of = [](std::size_t bytes) {
        return '"' + std::string(bytes - 2, 'a') + '"';
    };
    // The limit itself is still allowed; only the next byte is refused.
    auto at_limit = parse_page_json(string_of(kMaxPageAnswerBytes));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), kMaxPageAnswerBytes - 2);

    const std::string refusal = "longer than " + std::to_string(kMaxPageAnswerBytes) + " bytes";
    auto beyond = parse_page_json(string_of(kMaxPageAnswerBytes + 1));
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), refusal);

    // An oversized report sends no event and leaves one log line with the same refusal text.
    accept_dom_probe(window_, "ipc", string_of(kMaxPageAnswerBytes + 1), log_);
    EXPECT_TRUE(window_.events.empty());
    EXPECT_EQ(log_.str(), std::string(kProbeUnreadablePrefix) + refusal + "\n");

    BridgeState::Request request = state_.open_request();
    const std::string head = answer_text(R"({"id":{id},"ok":true,"value":)", request.id());
    // The last -1 makes room for the closing brace, so the whole answer is one byte over the
    // limit. It is dropped without closing the request, which is why the answer of exactly the
    // limit below can still complete it.
    accept_bridge_result(state_, head + string_of(kMaxPageAnswerBytes + 1 - head.size() - 1) + "}");
    EXPECT_FALSE(request.wait_for(0ms).has_value());
    accept_bridge_result(state_, head + string_of(kMaxPageAnswerBytes - head.size() - 1) + "}");
    EXPECT_TRUE(request.wait_for(0ms).has_value());
}

// The worst shape for its size, arrays nested deep, costs the bridge about what reading it once
// costs: the value is handed on, never copied while the parsed answer is still there.
TEST(PageJson, AnAnswersValueIsHandedOnWithoutACopy) {
    if (!core::testing::kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is not measurable under AddressSanitizer";
    }
    constexpr std::size_t kAnswerBytes = 4 * 1024 * 1024;
    // The answer object and the outer array take two levels, so towers of this depth bring the
    // answer exactly to the nesting limit.
    constexpr std::size_t kDepth = kMaxPageJsonDepth - 2;
    BridgeState state;
    BridgeState::Request request = state.open_request();
    const std::string head = answer_text(R"({"id":{id},"ok":true,"value":[)", request.id());
    // A tower takes kDepth opening and kDepth closing brackets plus a comma, which gives the
    // divisor 2 * kDepth + 1. At depth 126 that is 253 bytes, so about 16,500 towers fill the 4
    // MiB.
    const std::string answer = head +
                               core::testing::nested_array_towers(
                                   (kAnswerBytes - head.size()) / (2 * kDepth + 1), kDepth) +
                               "]}";
    // This is the yardstick: the same text is read and the value is freed again when the lambda
    // ends.
    const auto read_only = core::testing::peak_memory_growth([&answer] {
        auto value = parse_page_json(answer);
        EXPECT_TRUE(value.ok());
    });
    const auto handed_on = core::testing::peak_memory_growth([&] {
        accept_bridge_result(state, answer);
        EXPECT_TRUE(request.wait_for(0ms).has_value());
    });
    if (!read_only || !handed_on) {
        GTEST_SKIP() << "this system does not report peak memory";
    }
    const auto bytes = static_cast<double>(answer.size());
    // A second copy of the value would bring the ratio close to 2, so 1.3 allows for noise and
    // still catches it.
    EXPECT_LT(static_cast<double>(*handed_on), 1.3 * static_cast<double>(*read_only))
        << "handed on " << *handed_on << " bytes, read alone " << *read_only << " bytes";
    // The ratio alone would not notice if both readings grew together, so the growth is also bound
    // to the length of the answer.
    EXPECT_LT(static_cast<double>(*handed_on), 48 * bytes)
        << "an answer of " << answer.size() << " bytes took " << *handed_on << " bytes";
}

// An answer's number is read before its value: one that nobody waits for costs next to nothing
// whatever its value holds, and the same answer for the waiting request is read whole.
TEST(PageJson, AnAnswerThatNobodyWaitsForIsDroppedWithItsValueUnread) {
    if (!core::testing::kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is not measurable under AddressSanitizer";
    }
    // Each element takes three bytes, "[]" and a comma, and 64 bytes are set aside for the text
    // around the list, so the answer stays within the length limit and is not refused for its
    // size.
    constexpr std::size_t kElements = (kMaxPageAnswerBytes - 64) / 3;
    BridgeState state;
    BridgeState::Request request = state.open_request();
    std::string empty_arrays = "[]";
    for (std::size_t i = 1; i < kElements; ++i) {
        empty_arrays += ",[]";
    }
    const auto answer_for = [&empty_arrays](std::uint64_t id) {
        return answer_text(R"({"id":{id},"ok":true,"value":[)", id) + empty_arrays + "]}";
    };
    // Only one request is open, so the number after it belongs to nobody.
    const std::string unawaited = answer_for(request.id() + 1);
    const auto growth =
        core::testing::peak_memory_growth([&] { accept_bridge_result(state, unawaited); });
    if (!growth) {
        GTEST_SKIP() << "this system does not report peak memory";
    }
    // The bound is 4 MiB in total, whatever the number of elements; building an array for each of
    // them would go far past it.
    EXPECT_LT(*growth, std::size_t{4} << 20)
        << "an unawaited answer of " << unawaited.size() << " bytes took " << *growth << " bytes";
    EXPECT_FALSE(request.wait_for(0ms).has_value());

    // The same value under the awaited number must arrive whole, which shows that the first one
    // was dropped for its number and not for its content.
    accept_bridge_result(state, answer_for(request.id()));
    auto answer = request.wait_for(0ms);
    ASSERT_TRUE(answer.has_value() && answer->ok());
    EXPECT_EQ(answer->value().size(), kElements);
}

// Texts waiting for a worker are bounded together: past the bound a title is dropped unread,
// and once the waiting ones are read the next is taken again.
TEST_F(BridgeTest, TextsHandedToWorkersAreBoundedTogether) {
    window_.hold_work = true;
    // Each title is 44 bytes short of the answer limit, so it is acceptable by itself and only the
    // sum of waiting titles can cause a drop.
    const std::string report =
        R"(VELLUMTRACK_PROBE ")" + std::string(kMaxPageAnswerBytes - 64, 'a') + R"(")";
    for (int i = 0; i < 3; ++i) {
        on_hinotes_title_changed(bridge_, report);
    }
    // Two such titles fit under the shared bound and the third does not, so it never reaches a
    // worker.
    EXPECT_EQ(window_.held_work.size(), 2u);
    window_.run_held_work();
    EXPECT_EQ(window_.events.size(), 2u);
    // Reading the held titles has to give their share of the bound back, otherwise this title
    // would be dropped too.
    on_hinotes_title_changed(bridge_, report);
    EXPECT_EQ(window_.held_work.size(), 1u);
}

TEST_F(BridgeTest, TitlesAreReadOffTheThreadThatDeliversThem) {
    window_.hold_work = true;
    BridgeState::Request request = state_.open_request();
    on_hinotes_title_changed(
        bridge_,
        answer_text(R"(VELLUMTRACK_BRIDGE {"id":{id},"ok":true,"value":1})", request.id()));
    on_hinotes_title_changed(bridge_, R"(VELLUMTRACK_PROBE {"seq":1})");
    on_hinotes_title_changed(bridge_, "HiNotes");
    // Until the worker runs, neither the answer nor the report has had any effect.
    EXPECT_FALSE(request.wait_for(0ms).has_value());
    EXPECT_TRUE(window_.events.empty());
    EXPECT_EQ(window_.held_work.size(), 2u) << "the page's own title needs no reading";

    window_.run_held_work();
    auto answer = request.wait_for(0ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value(), Json(1));
    EXPECT_EQ(window_.events,
              std::vector<std::string>{R"({"channel":"title","report":{"seq":1}})"});
}

// Another site's page could not answer: as from a silent page, but without the wait.
TEST_F(BridgeTest, AScriptThatDoesNotReachThePageFailsAtOnce) {
    struct Case {
        EvalFailure failure;
        BridgeError::Kind kind;
        std::string text;
    };
    for (const Case& c :
         {Case{{EvalFailure::Kind::Refused, "WebView is gone"},
               BridgeError::Kind::Eval,
               "WebView is gone"},
          Case{{EvalFailure::Kind::NoWindow, ""},
               BridgeError::Kind::Eval,
               "HiNotes ウィンドウが開かれていません"},
          Case{{EvalFailure::Kind::OtherPage, ""}, BridgeError::Kind::Timeout, ""}}) {
        SCOPED_TRACE(c.text);
        // The number is kept outside the handler because it is needed after bridge_eval has
        // already closed the request.
        std::uint64_t id = 0;
        window_.on_evaluate = [&](const std::string& script) -> core::Status<EvalFailure> {
            id = request_id_in(script);
            return core::err(c.failure);
        };
        const auto started = std::chrono::steady_clock::now();
        // The limit is 60 s and the test allows 30 s, so a call that waited for its time limit
        // would fail here even though the error kind for the other page is Timeout.
        auto answer = bridge_eval(bridge_, "return 1;", 60s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, c.kind);
        EXPECT_EQ(answer.error().text, c.text);
        EXPECT_EQ(state_.pending_count(), 0u);
        // complete returns false for a number that is no longer pending.
        EXPECT_FALSE(state_.complete(id, Json(1))) << "nobody waits any more";
    }
}

TEST_F(BridgeTest, AnAnswerAfterTheTimeLimitOrASecondAnswerIsDropped) {
    std::uint64_t first = 0;
    // The handler only notes the number and reports success, so the page looks silent and the
    // request runs out of time.
    window_.on_evaluate = [&](const std::string& script) -> core::Status<EvalFailure> {
        first = request_id_in(script);
        return {};
    };
    auto late = bridge_eval(bridge_, "return 1;", 10ms);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, BridgeError::Kind::Timeout);
    accept_bridge_result(state_, answer_text(R"({"id":{id},"ok":true,"value":1})", first));
    EXPECT_EQ(state_.pending_count(), 0u);

    // The same answer through the command and through the title: the first one counts.
    window_.on_evaluate = [&](const std::string& script) -> core::Status<EvalFailure> {
        // Both answers arrive before the waiting starts. The title is read at once because
        // hold_work is off, so the second answer finds the request already completed and must not
        // replace "ipc".
        const std::uint64_t id = request_id_in(script);
        accept_bridge_result(state_, answer_text(R"({"id":{id},"ok":true,"value":"ipc"})", id));
        on_hinotes_title_changed(
            bridge_,
            answer_text(R"(VELLUMTRACK_BRIDGE {"id":{id},"ok":true,"value":"title"})", id));
        return {};
    };
    auto once = bridge_eval(bridge_, "return 1;", 5s);
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(*once, "ipc");

    // Neither the late answer nor the duplicate may leak into a later request.
    page_answers(R"({"id":{id},"ok":true,"value":"next"})");
    auto next = bridge_eval(bridge_, "return 1;", 5s);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, "next");
}

TEST_F(BridgeTest, ConcurrentRequestsEachGetTheirOwnAnswerFromTheMainThread) {
    // The page's answers queue up for a "main thread" that delivers them in reverse order,
    // alternating between the command and the title.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> asked;
    window_.on_evaluate = [&](const std::string& script) -> core::Status<EvalFailure> {
        std::lock_guard<std::mutex> held(mutex);
        // Runs on each caller's own thread, hence the lock. The caller then goes on to wait in
        // bridge_eval until the loop below answers it.
        asked.push_back(request_id_in(script));
        changed.notify_all();
        return {};
    };
    // Must stay at ten or below, because the caller is later read back from a single digit in the
    // script.
    constexpr int kCallers = 6;
    // Sized in advance so that each thread writes to its own element without a lock; the joins
    // come before the results are read.
    std::vector<std::optional<std::string>> results(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            auto answer = bridge_eval(bridge_, "return " + std::to_string(i) + ";", 30s);
            if (answer.ok()) {
                results[i] = answer->get<std::string>();
            }
        });
    }
    std::vector<std::uint64_t> ids;
    {
        std::unique_lock<std::mutex> held(mutex);
        // No answer is sent until all six requests are open together, otherwise they could be
        // served one after another and a mix-up would not show.
        ASSERT_TRUE(changed.wait_for(held, 30s, [&] { return asked.size() == kCallers; }));
        ids = asked;
    }
    // Counts from the last index down to 0 by testing before the decrement, which suits an
    // unsigned index. With six requests the order is 5 to 0, odd ones through the title and even
    // ones through the command.
    for (std::size_t n = ids.size(); n-- > 0;) {
        const std::string answer =
            answer_text(R"({"id":{id},"ok":true,"value":"answer {id}"})", ids[n]);
        if (n % 2 == 0) {
            accept_bridge_result(state_, answer);
        } else {
            on_hinotes_title_changed(bridge_, std::string(kBridgeTitlePrefix) + answer);
        }
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    // Each caller's body tells which request it made.
    for (const std::string& script : window_.scripts()) {
        // For "return 3;" the character before the semicolon is '3', and subtracting '0' gives 3.
        // A script with another ending gives -1 and stops the test.
        const int caller = script.back() == ';' ? script[script.size() - 2] - '0' : -1;
        ASSERT_GE(caller, 0);
        EXPECT_EQ(results[caller], "answer " + std::to_string(request_id_in(script)));
    }
    EXPECT_EQ(state_.pending_count(), 0u);
}

TEST_F(BridgeTest, TheTitleHookTakesOnlyTitlesThatCarryAnAnswerOrAReport) {
    struct Case {
        std::string title;
        bool completes;      // the open request gets an answer
        std::string event;   // the "dom-probe" payload sent, if any
        std::string logged;  // the diagnostic line, if any
    };
    const std::string probe_unreadable = "[hinotes] DOM 契約チェックの結果を解析できない: ";
    // The prefix must match from the first character, in the same case and with its closing space.
    // With nothing after that space, a probe title is logged as unreadable while a bridge title is
    // dropped in silence.
    const std::vector<Case> cases = {
        {"", false, "", ""},
        {"HiNotes", false, "", ""},
        {"VELLUMTRACK_PROBE", false, "", ""},
        {"VELLUMTRACK_BRIDGE", false, "", ""},
        {"VELLUMTRACK_PROBE ", false, "", probe_unreadable},
        {"VELLUMTRACK_BRIDGE ", false, "", ""},
        {R"(VELLUMTRACK_PROBE {"phase":"note-list","seq":2})", false,
         R"({"channel":"title","report":{"phase":"note-list","seq":2}})", ""},
        {R"(VELLUMTRACK_BRIDGE {"id":{id},"ok":true,"value":1})", true, "", ""},
        {R"(VELLUMTRACK_BRIDGEX{"id":{id},"ok":true,"value":1})", false, "", ""},
        {R"(vellumtrack_bridge {"id":{id},"ok":true,"value":1})", false, "", ""},
        {R"( VELLUMTRACK_BRIDGE {"id":{id},"ok":true,"value":1})", false, "", ""},
        {R"(VELLUMTRACK_PROBE_{"id":{id},"ok":true,"value":1})", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        window_.events.clear();
        log_.str("");
        // Each case gets a fresh request, which closes at the end of the pass even when no answer
        // was taken.
        BridgeState::Request request = state_.open_request();
        on_hinotes_title_changed(bridge_, answer_text(c.title, request.id()));
        EXPECT_EQ(request.wait_for(0ms).has_value(), c.completes);
        EXPECT_EQ(window_.events,
                  c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
        // Only the fixed start is compared, since the parser's message follows it. Every text
        // starts with an empty string, so the next check is needed to show that nothing was
        // logged.
        EXPECT_TRUE(log_.str().starts_with(c.logged)) << log_.str();
        EXPECT_EQ(log_.str().empty(), c.logged.empty()) << log_.str();
    }
    // Handling titles must never run a script in the page.
    EXPECT_TRUE(window_.scripts().empty());
}

TEST_F(BridgeTest, AProbeReportGoesToTheMainWindowAsPostedOrLeavesOneLine) {
    const std::string report =
        R"({"url":"https://hinotes.example/note","noteId":null,"phase":"note-list",)"
        R"("checks":[{"id":"list","label":"一覧","status":"ok","detail":""}],"seq":1})";
    accept_dom_probe(window_, "ipc", report, log_);
    // The report is nested under "report" with its key order, its null and its Japanese text
    // unchanged.
    EXPECT_EQ(window_.events,
              std::vector<std::string>{R"({"channel":"ipc","report":)" + report + "}"});
    EXPECT_EQ(log_.str(), "");

    struct Case {
        std::string json;
        std::optional<std::string> emit_failure;
        std::string line;
    };
    // The first text is 7 characters long, so the parser reports the missing value at column 8.
    // 129 nested arrays are one level too many, and the last case reads well but fails on sending.
    const std::vector<Case> failures = {
        {"{\"seq\":", std::nullopt,
         "[hinotes] DOM 契約チェックの結果を解析できない: parse error at line 1, column 8: "
         "syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal\n"},
        {std::string(129, '[') + std::string(129, ']'), std::nullopt,
         "[hinotes] DOM 契約チェックの結果を解析できない: nesting deeper than 128 levels\n"},
        {"{}", "main window is gone",
         "[hinotes] dom-probe イベントの送出に失敗: main window is gone\n"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.json.substr(0, 20));
        window_.events.clear();
        // Assigned in each pass, so a case without a failure also clears the one before it.
        window_.emit_failure = c.emit_failure;
        log_.str("");
        accept_dom_probe(window_, "title", c.json, log_);
        EXPECT_TRUE(window_.events.empty());
        EXPECT_EQ(log_.str(), c.line);
    }
}

TEST_F(BridgeTest, RunDomProbeStartsTheProbeWithoutWaiting) {
    auto started = run_dom_probe(bridge_);
    ASSERT_TRUE(started.ok()) << started.error();
    // The call has returned although no page answered: success only means that the script was
    // handed over. No request number appears in the script, as the result comes later as a report.
    EXPECT_EQ(window_.scripts(), std::vector<std::string>{"P='VELLUMTRACK_PROBE '; probe();"});

    struct Case {
        EvalFailure failure;
        std::string text;
    };
    // Unlike bridge_eval, which turns the other page into a time-out without text, this call has a
    // message of its own for it.
    for (const Case& c :
         {Case{{EvalFailure::Kind::NoWindow, ""}, "HiNotes ウィンドウが開かれていません"},
          Case{{EvalFailure::Kind::OtherPage, ""},
               "HiNotes ウィンドウに HiNotes 以外のページが表示されています"},
          Case{{EvalFailure::Kind::Refused, "refused"}, "refused"}}) {
        window_.on_evaluate = [&](const std::string&) -> core::Status<EvalFailure> {
            return core::err(c.failure);
        };
        auto refused = run_dom_probe(bridge_);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.text);
    }
}

TEST_F(BridgeTest, TheThreeCommandsAnswerAsThePageExpects) {
    // Stands in for the queue of the thread that runs task commands; nothing in it runs until
    // run_tasks is called, so a test can tell an inline reply from a later one.
    std::deque<std::function<void()>> tasks;
    CommandDispatcher dispatcher(
        [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    register_bridge_commands(dispatcher, bridge_);
    std::optional<CommandReply> reply;
    const auto call = [&](std::string_view name, const Json& payload) {
        // The old reply is cleared first, so a reply seen afterwards must come from this call.
        // dispatch returns true when it knows the name, even if the command itself then fails.
        reply.reset();
        EXPECT_TRUE(
            dispatcher.dispatch(name, payload, Responder([&](CommandReply r) { reply = r; })));
    };
    const auto run_tasks = [&] {
        while (!tasks.empty()) {
            // Moved out before the pop, because the task may add further tasks to the queue while
            // it runs.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    };

    BridgeState::Request request = state_.open_request();
    call("submit_bridge_result",
         {{"json", answer_text(R"({"id":{id},"ok":false,"value":"UiMismatchError: no row"})",
                               request.id())}});
    EXPECT_FALSE(reply.has_value()) << "a task command";
    run_tasks();
    ASSERT_TRUE(reply.has_value());
    // The command succeeds although the answer reports a script failure; that failure goes to the
    // waiting request instead.
    EXPECT_EQ(reply->json, "null");
    auto answer = request.wait_for(0ms);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "UiMismatchError: no row");

    call("submit_bridge_result", {{"json", "not json at all"}});
    run_tasks();
    EXPECT_EQ(reply->json, "null") << "an unusable answer is not the page's concern";

    window_.hold_work = true;
    // The reply comes without run_tasks, while the reading of the report is handed to the window's
    // worker and held there.
    call("submit_dom_probe", {{"json", R"({"seq":1})"}});
    ASSERT_TRUE(reply.has_value()) << "answered inline";
    EXPECT_EQ(reply->json, "null");
    EXPECT_TRUE(window_.events.empty()) << "the report is read off the main thread";
    window_.run_held_work();
    EXPECT_EQ(window_.events, std::vector<std::string>{R"({"channel":"ipc","report":{"seq":1}})"});

    // A number in place of the string is refused with an error reply, itself a JSON string, before
    // any report is read.
    call("submit_dom_probe", {{"json", 5}});
    EXPECT_FALSE(reply->resolved);
    EXPECT_EQ(reply->json,
              R"("invalid args `json` for command `submit_dom_probe`: type must be string, but )"
              R"(is number")");

    // With the window gone, the failure text of run_dom_probe becomes the rejected reply, quoted
    // as JSON.
    window_.on_evaluate = [](const std::string&) -> core::Status<EvalFailure> {
        return core::err(EvalFailure{EvalFailure::Kind::NoWindow, ""});
    };
    call("run_dom_probe", Json::object());
    run_tasks();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->resolved);
    EXPECT_EQ(reply->json, R"("HiNotes ウィンドウが開かれていません")");
}

}  // namespace
}  // namespace vellumtrack::app

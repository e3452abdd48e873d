#include "manual_run_sequence.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

namespace vellumtrack::app {
namespace {

using Json = nlohmann::json;

const std::string kExportedA = R"({"processed":[{"note_id":"a","outcome":"exported","detail":""}],
    "aborted_reason":null,"stopped":false,"unprocessed_notes":0,"unopened":[]})";
const std::string kResummarizedAB = R"({"processed":[
    {"note_id":"a","outcome":"completed","detail":""},
    {"note_id":"b","outcome":"failed","detail":"APIエラー"}],"stopped":false,"aborted_reason":null})";
const std::string kStopped = R"({"processed":[],"stopped":true,"aborted_reason":null})";

// The program around the sequence: holds, the commands it runs with their pending answers, the
// ends it reports, and a clock the test moves.
struct Program {
    int holds = 0;
    std::vector<std::string> invoked;
    std::deque<std::function<void(CommandReply)>> pending;
    std::vector<Json> notices;
    std::int64_t now = 1'000;

    ManualRunPorts ports() {
        ManualRunPorts p;
        p.hold = [this] { ++holds; };
        p.release = [this] { --holds; };
        p.invoke = [this](std::string_view command, const nlohmann::ordered_json& args,
                          std::function<void(CommandReply)> answered) {
            invoked.emplace_back(command);
            if (command == "notify_manual_run_finished") {
                notices.push_back(Json::parse(args.dump()));
            }
            pending.push_back(std::move(answered));
        };
        p.now_ms = [this] { return now; };
        return p;
    }

    // The oldest command the program ran answers.
    void answer(bool resolved, std::string json) {
        ASSERT_FALSE(pending.empty());
        auto next = std::move(pending.front());
        pending.pop_front();
        next(CommandReply{resolved, std::move(json)});
    }
};

// The page's side: each command it invokes, answered at once with the given reply; answers the
// arguments the command goes with.
Json page_step(ManualRunSequence& sequence, std::string_view command, bool resolved,
               const std::string& json) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    if (auto observe = sequence.page_invokes(command, args)) {
        observe(CommandReply{resolved, json});
    }
    return Json::parse(args.dump());
}

std::function<void(const CommandReply&)> page_invokes(ManualRunSequence& sequence,
                                                      std::string_view command) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    return sequence.page_invokes(command, args);
}

const Json kCompletedAB = {{"outcome", "completed"},
                           {"detail", "2件処理／失敗1件／所要 30秒"},
                           {"line", "実行が完了しました（2件処理／失敗1件／所要 30秒）"},
                           {"attention", false},
                           {"failed", 1}};

// The page's notice goes with the end the program decided, whatever the page sent.
TEST(ManualRunSequence, AWholeRunByThePageHoldsTheProgramUntilItsNotice) {
    Program program;
    ManualRunSequence sequence(program.ports());
    page_step(sequence, "run_hinotes_processing", true, kExportedA);
    EXPECT_EQ(program.holds, 1);
    program.now += 10'000;
    page_step(sequence, "run_resummarization", true, kResummarizedAB);
    program.now += 20'000;
    page_step(sequence, "close_hinotes", true, "null");
    EXPECT_EQ(program.holds, 1);
    EXPECT_EQ(page_step(sequence, "notify_manual_run_finished", true, "null"), kCompletedAB);
    EXPECT_EQ(program.holds, 0);
    EXPECT_EQ(sequence.runs_under_way(), 0u);
    EXPECT_TRUE(program.invoked.empty()) << "the program took a step of the page's";
    // Closing the window afterwards starts nothing.
    sequence.page_gone();
    EXPECT_TRUE(program.invoked.empty());
}

// The page goes at each point of the run; the program takes the steps left, and its notice is
// what the page would have shown.
struct GoneCase {
    const char* name;
    int page_steps;  // commands the page invoked before it went (the last one may be unanswered)
    bool last_answered;
    std::vector<std::string> program_steps;
};

class ManualRunPageGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ManualRunPageGone, TheProgramTakesTheStepsLeft) {
    const GoneCase& c = GetParam();
    Program program;
    ManualRunSequence sequence(program.ports());
    const std::vector<std::pair<std::string, std::string>> page = {
        {"run_hinotes_processing", kExportedA},
        {"run_resummarization", kResummarizedAB},
        {"close_hinotes", "null"}};
    std::function<void(const CommandReply&)> unanswered;
    for (int i = 0; i < c.page_steps; ++i) {
        auto observe = page_invokes(sequence, page[i].first);
        ASSERT_TRUE(observe) << page[i].first;
        program.now += 10'000;
        if (i + 1 < c.page_steps || c.last_answered) {
            observe(CommandReply{true, page[i].second});
        } else {
            unanswered = observe;
        }
    }
    sequence.page_gone();
    if (unanswered) {
        EXPECT_TRUE(program.invoked.empty());
        unanswered(CommandReply{true, page[c.page_steps - 1].second});
    }
    for (std::size_t i = c.page_steps; i < page.size(); ++i) {
        program.now += 10'000;
        program.answer(true, page[i].second);
    }
    EXPECT_EQ(program.invoked, c.program_steps);
    ASSERT_EQ(program.notices.size(), 1u);
    // The same end as the page's own notice would have had.
    EXPECT_EQ(program.notices[0], kCompletedAB);
    // Held until the notice has kept the run's end.
    EXPECT_EQ(program.holds, 1);
    program.answer(true, "null");
    EXPECT_EQ(program.holds, 0);
}

const std::vector<std::string> kFromResummary = {"run_resummarization", "close_hinotes",
                                                 "notify_manual_run_finished"};
const std::vector<std::string> kFromClose = {"close_hinotes", "notify_manual_run_finished"};
const std::vector<std::string> kNoticeOnly = {"notify_manual_run_finished"};

INSTANTIATE_TEST_SUITE_P(
    Steps, ManualRunPageGone,
    ::testing::Values(GoneCase{"DuringTheHinotesRun", 1, false, kFromResummary},
                      GoneCase{"BetweenTheRuns", 1, true, kFromResummary},
                      GoneCase{"DuringTheResummary", 2, false, kFromClose},
                      GoneCase{"BeforeTheClose", 2, true, kFromClose},
                      GoneCase{"WhileTheWindowCloses", 3, false, kNoticeOnly},
                      GoneCase{"BeforeTheNotice", 3, true, kNoticeOnly}),
    [](const ::testing::TestParamInfo<GoneCase>& param) { return param.param.name; });

// A HiNotes run that was stopped or refused ends the run there, without its page too.
TEST(ManualRunSequence, ARunCutByItsHinotesStepGoesStraightToTheClose) {
    for (const auto& [resolved, answer, notice] : std::vector<std::tuple<bool, std::string, Json>>{
             {true, kStopped, {{"outcome", "stopped"}, {"detail", "0件処理／失敗0件／所要 0秒"}}},
             {false,
              R"("すでに処理を実行中です")",
              {{"outcome", "failed"},
               {"detail", "0件処理／失敗0件／所要 0秒 すでに処理を実行中です"}}}}) {
        Program program;
        ManualRunSequence sequence(program.ports());
        auto observe = page_invokes(sequence, "run_hinotes_processing");
        sequence.page_gone();
        observe(CommandReply{resolved, answer});
        program.answer(true, "null");
        program.answer(true, "null");
        EXPECT_EQ(program.invoked, kFromClose);
        ASSERT_EQ(program.notices.size(), 1u);
        EXPECT_EQ(program.notices[0]["outcome"], notice["outcome"]);
        EXPECT_EQ(program.notices[0]["detail"], notice["detail"]);
        EXPECT_EQ(program.holds, 0);
    }
}

}  // namespace
}  // namespace vellumtrack::app

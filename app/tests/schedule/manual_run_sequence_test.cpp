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
    std::vector<ManualRunEnd> ends;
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
        p.finished_alone = [this](const ManualRunEnd& end) { ends.push_back(end); };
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

// The page's side: each command it invokes, answered at once with the given reply.
void page_step(ManualRunSequence& sequence, std::string_view command, bool resolved,
               const std::string& json) {
    if (auto observe = sequence.page_invokes(command)) {
        observe(CommandReply{resolved, json});
    }
}

TEST(ManualRunSequence, AWholeRunByThePageHoldsTheProgramUntilItsNotice) {
    Program program;
    ManualRunSequence sequence(program.ports());
    page_step(sequence, "run_hinotes_processing", true, kExportedA);
    EXPECT_EQ(program.holds, 1);
    page_step(sequence, "run_resummarization", true, kResummarizedAB);
    page_step(sequence, "close_hinotes", true, "null");
    EXPECT_EQ(program.holds, 1);
    page_step(sequence, "notify_manual_run_finished", true, "null");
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
        auto observe = sequence.page_invokes(page[i].first);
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
    // The notice's title says how the run ended; its body gives the counts.
    EXPECT_EQ(program.notices[0],
              (Json{{"outcome", "completed"}, {"detail", "2件処理／失敗1件／所要 30秒"}}));
    ASSERT_EQ(program.ends.size(), 1u);
    EXPECT_EQ(program.ends[0].kind, "ok");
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
        auto observe = sequence.page_invokes("run_hinotes_processing");
        sequence.page_gone();
        observe(CommandReply{resolved, answer});
        program.answer(true, "null");
        EXPECT_EQ(program.invoked, kFromClose);
        EXPECT_EQ(program.notices, std::vector<Json>{notice});
        EXPECT_EQ(program.holds, 0);
    }
}

// The line is the page's: a run cut short names why, a run whose every note failed is a failure
// with the cause most notes met, and rows that did not open are named.
TEST(ManualRunEnd, TheLineIsThePages) {
    const auto end = [](const std::string& answer, std::int64_t ms) {
        return manual_run_end({Json::parse(answer)}, "completed", std::nullopt, ms);
    };
    const ManualRunEnd aborted = end(
        R"({"processed":[],"aborted_reason":"HiNotesのログインが切れています","unprocessed_notes":4})",
        3'725'000);
    EXPECT_EQ(aborted.outcome, "failed");
    EXPECT_EQ(aborted.text,
              "実行に失敗しました（0件処理／失敗0件／所要 1時間02分05秒） "
              "HiNotesのログインが切れています（未処理のノート 4件）");
    const ManualRunEnd all_failed =
        end(R"({"processed":[{"note_id":"a","outcome":"failed","detail":"画面変更"}]})", 65'000);
    EXPECT_EQ(all_failed.text,
              "実行に失敗しました（1件処理／失敗1件／所要 1分05秒） 1 件: 画面変更");
    // One note's own diagnostic first, then three time-outs: the time-outs lead.
    const ManualRunEnd mostly_slow =
        end(R"({"processed":[{"note_id":"a","outcome":"failed","detail":"raw"},)"
            R"({"note_id":"b","outcome":"failed","detail":"slow"},)"
            R"({"note_id":"c","outcome":"failed","detail":"slow"},)"
            R"({"note_id":"d","outcome":"failed","detail":"slow"}]})",
            1000);
    EXPECT_EQ(mostly_slow.text, "実行に失敗しました（4件処理／失敗4件／所要 1秒） 3 件: slow");
    const ManualRunEnd unopened = end(R"({"processed":[],"unopened":["r1","r2","r3","r4"]})", 400);
    EXPECT_EQ(unopened.outcome, "completed");
    EXPECT_EQ(unopened.kind, "warn");
    EXPECT_EQ(unopened.text,
              "実行が完了しました（0件処理／失敗0件／所要 0秒） 詳細画面を開けなかったノート "
              "4件は次回の実行で再試行します: 「r1」、「r2」、「r3」ほか1件");
}

}  // namespace
}  // namespace vellumtrack::app

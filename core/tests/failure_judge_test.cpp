#include "failure_judge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumtrack::core {
namespace {

// One event of a run: a note passed or failed a step.
struct Event {
    std::string note_id;
    RunStep step;
    std::optional<FailureEvidence> failure;  // none: passed
};

// What the judge answered for each event: the verdict on a failure, or the note set aside that a
// pass showed to be its own ("pays:<id>"), or nothing; "probe:<id>" at the end for a failure no
// later note decided.
std::vector<std::string> judge(const std::vector<Event>& events) {
    FailureJudge<std::string> judge;
    std::vector<std::string> answers;
    for (const Event& event : events) {
        if (!event.failure) {
            auto shown = judge.passed(event.step);
            answers.push_back(shown ? "pays:" + shown->note_id : "-");
            continue;
        }
        switch (judge.failed(event.note_id, event.step, *event.failure, "why")) {
            case Verdict::NotePays:
                answers.push_back("pays");
                break;
            case Verdict::Undecided:
                answers.push_back("aside");
                break;
            case Verdict::Outage: {
                auto aside = judge.take_set_aside();
                answers.push_back(aside ? "outage+" + aside->note_id : "outage");
                break;
            }
        }
    }
    if (auto aside = judge.take_set_aside()) {
        answers.push_back("probe:" + aside->note_id);
    }
    return answers;
}

TEST(FailureJudge, BlamesANoteOnlyForWhatIsShownToBeItsOwn) {
    using enum RunStep;
    constexpr auto own = FailureEvidence::AboutNote;
    constexpr auto unproven = FailureEvidence::Unproven;
    constexpr auto service = FailureEvidence::Service;
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"an answer about the note is its own at once",
         {{"a", Export, own}, {"b", Export, std::nullopt}},
         {"pays", "-"}},
        {"a whole-service failure ends the run at once", {{"a", OpenNote, service}}, {"outage"}},
        {"a time-out waits for the next note; it passes the step: the first pays",
         {{"a", Resummarize, unproven}, {"b", Resummarize, std::nullopt}},
         {"aside", "pays:a"}},
        {"the next note fails the same way: an outage, nobody pays",
         {{"a", Resummarize, unproven}, {"b", Resummarize, unproven}},
         {"aside", "outage+a"}},
        {"an outage that begins mid-run charges neither note it meets",
         {{"a", OpenNote, std::nullopt},
          {"a", Export, std::nullopt},
          {"b", OpenNote, unproven},
          {"c", OpenNote, unproven}},
         {"-", "-", "aside", "outage+b"}},
        {"a pass of another step decides nothing",
         {{"a", Export, unproven}, {"b", OpenNote, std::nullopt}, {"b", Export, std::nullopt}},
         {"aside", "-", "pays:a"}},
        {"the next note failing another step without a pass: still an outage",
         {{"a", Export, unproven}, {"b", OpenNote, unproven}},
         {"aside", "outage+a"}},
        {"a note's own failure between leaves the set-aside one waiting",
         {{"a", Generate, unproven}, {"b", Generate, own}, {"c", Generate, std::nullopt}},
         {"aside", "pays", "pays:a"}},
        {"a lost sign-in after a time-out charges neither",
         {{"a", Generate, unproven}, {"b", OpenNote, service}},
         {"aside", "outage+a"}},
        {"the last note's time-out is left to a question down the same path",
         {{"a", Export, std::nullopt}, {"b", Export, unproven}},
         {"-", "aside", "probe:b"}},
    };
    for (const Case& test_case : cases) {
        EXPECT_EQ(judge(test_case.events), test_case.answers) << test_case.name;
    }
}

}  // namespace
}  // namespace vellumtrack::core

/*
 * Replays short runs of passed and failed steps through a FailureJudge and compares its answers,
 * written as short strings, with a table. A failure with unproven evidence is set aside, and later
 * events settle it: a pass of the same step, a second unproven failure that calls for a control,
 * or a whole-service failure. The helper keeps one judge for a whole run, so the order of events
 * matters, and whatever is still set aside at the end comes out as a probe.
 */
#include "failure_judge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumtrack::core {
namespace {

// One event of a run: a note passed or failed a step.
struct Event {
    // Reaches the judge only with a failure; a pass is reported by its step alone.
    std::string note_id;
    RunStep step;
    std::optional<FailureEvidence> failure;  // none: passed
};

// What the judge answered for each event: the verdict on a failure, or the notes set aside that
// a pass showed to be their own ("pays:<ids>"), or nothing; "control:<ids>" for the notes a control
// decides (none when `no_control`: they go on waiting), "probe:<ids>" at the end for the failures
// no later note decided.
std::vector<std::string> judge(const std::vector<Event>& events, bool no_control) {
    // A fresh judge for each run, so nothing set aside in one case can leak into the next. An
    // event adds one answer, and a leftover probe adds one more at the end.
    FailureJudge<std::string> judge;
    std::vector<std::string> answers;
    const auto ids = [](const auto& asides) {
        std::string text;
        for (const auto& aside : asides) {
            text += (text.empty() ? "" : ",") + aside.note_id;
        }
        return text;
    };
    for (const Event& event : events) {
        if (!event.failure) {
            // The pass returns the notes that had failed this same step, which are now shown to be
            // at fault themselves. Notes waiting on another step stay set aside: with a waiting on
            // Export, a pass of OpenNote gives "-".
            auto shown = judge.passed(event.step);
            answers.push_back(shown.empty() ? "-" : "pays:" + ids(shown));
            // A pass has no evidence, so it must not reach the dereference of event.failure below.
            continue;
        }
        switch (judge.failed(event.note_id, event.step, *event.failure, "why")) {
            case Verdict::NotePays:
                answers.push_back("pays");
                break;
            case Verdict::Undecided:
                answers.push_back("aside");
                break;
            case Verdict::Control:
                // Taking the notes also removes them from the judge, so a third failure in a row
                // starts a new wait and ends as "probe:c". With no_control nothing is taken, and
                // both notes remain for a later pass or the end.
                answers.push_back(no_control ? "wait" : "control:" + ids(judge.take_set_aside()));
                break;
            case Verdict::Outage: {
                // The set-aside notes are taken here too, so the end of the run doesn't report
                // them a second time as a probe.
                const std::string aside = ids(judge.take_set_aside());
                answers.push_back(aside.empty() ? "outage" : "outage+" + aside);
                break;
            }
        }
    }
    if (judge.has_set_aside()) {
        answers.push_back("probe:" + ids(judge.take_set_aside()));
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
        // Rows that leave this out get false, so only the runs without a control spell it out.
        bool no_control = false;  // the run has nothing known to work to ask
    };
    // In the longest run without a control, a waits on Export and b on OpenNote. The pass of
    // OpenNote gives "pays:b", and the pass of Export then gives "pays:a".
    const std::vector<Case> cases = {
        {"an answer about the note is its own at once",
         {{"a", Export, own}, {"b", Export, std::nullopt}},
         {"pays", "-"}},
        {"a whole-service failure ends the run at once", {{"a", OpenNote, service}}, {"outage"}},
        {"a time-out waits for the next note; it passes the step: the first pays",
         {{"a", Resummarize, unproven}, {"b", Resummarize, std::nullopt}},
         {"aside", "pays:a"}},
        {"the next note fails the same way: a control decides for both, not a streak",
         {{"a", Resummarize, unproven}, {"b", Resummarize, unproven}},
         {"aside", "control:a,b"}},
        {"three in a row: the control decides the first two, the third waits on its own",
         {{"a", OpenNote, unproven}, {"b", OpenNote, unproven}, {"c", OpenNote, unproven}},
         {"aside", "control:a,b", "aside", "probe:c"}},
        {"a failure that begins mid-run is compared, never charged on a streak",
         {{"a", OpenNote, std::nullopt},
          {"a", Export, std::nullopt},
          {"b", OpenNote, unproven},
          {"c", OpenNote, unproven}},
         {"-", "-", "aside", "control:b,c"}},
        {"a pass of another step decides nothing",
         {{"a", Export, unproven}, {"b", OpenNote, std::nullopt}, {"b", Export, std::nullopt}},
         {"aside", "-", "pays:a"}},
        {"the next note failing another step: a control decides for both",
         {{"a", Export, unproven}, {"b", OpenNote, unproven}},
         {"aside", "control:a,b"}},
        {"without a control both wait, and a pass decides each at its own step",
         {{"a", Export, unproven},
          {"b", OpenNote, unproven},
          {"c", OpenNote, std::nullopt},
          {"c", Export, std::nullopt}},
         {"aside", "wait", "pays:b", "pays:a"},
         true},
        {"without a control and no later pass, the end decides both",
         {{"a", OpenNote, unproven}, {"b", OpenNote, unproven}},
         {"aside", "wait", "probe:a,b"},
         true},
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
        EXPECT_EQ(judge(test_case.events, test_case.no_control), test_case.answers)
            << test_case.name;
    }
}

}  // namespace
}  // namespace vellumtrack::core

/*
 * Checks how a re-summary prompt gets its values. Transcript, summary and title go in as one
 * values record, and the rendered text is compared whole, first with made-up templates and then
 * with the default prompt.
 */
#include "resummary_template.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"

namespace vellumtrack::core {
namespace {

TEST(ResummaryTemplate, FillsBothSpellingsOfEachPlaceholder) {
    const ResummaryTemplateValues values{"X", "S", "T"};
    struct Case {
        const char* text;
        const char* rendered;
    };
    // Matching is exact: inner spaces, another letter case, single braces or an unknown name leave
    // the text as it was. With four braces on each side, the inner pair is replaced and the outer
    // one stays.
    const Case cases[] = {
        {"{{transcript}}{{文字起こし}}{{transcript}}", "XXX"},
        {"{{HiNotes要約}}/{{hinotes_summary}}", "S/S"},
        {"{{ノートタイトル}}/{{note_title}}", "T/T"},
        {"no placeholders", "no placeholders"},
        {"", ""},
        {"{{ transcript }} {{Transcript}} {transcript} {{会議日}}",
         "{{ transcript }} {{Transcript}} {transcript} {{会議日}}"},
        {"{{{{note_title}}}}", "{{T}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_resummary_template(c.text, values), c.rendered) << c.text;
    }
}

TEST(ResummaryTemplate, LaterPassesSeeEarlierValuesOnly) {
    // The transcript goes in before the title, so a title placeholder inside it is filled too. The
    // title's own transcript placeholder comes too late and stays.
    const ResummaryTemplateValues values{"a {{note_title}}", "", "b {{文字起こし}}"};
    EXPECT_EQ(
        render_resummary_template("{{transcript}}|{{note_title}}|{{hinotes_summary}}", values),
        "a b {{文字起こし}}|b {{文字起こし}}|");
}

TEST(ResummaryTemplate, RendersTheDefaultPrompt) {
    const auto prompt = default_resummary_template().prompt_body;
    EXPECT_EQ(render_resummary_template(prompt, {"本文", "本文", "定例"}),
              "ノートタイトル: 定例\n\n"
              "以下はHiNotesの文字起こし・要約です。これをもとに再要約してください。\n\n"
              "本文");
}

}  // namespace
}  // namespace vellumtrack::core

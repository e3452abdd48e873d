/*
 * Checks how a note's file name is made. Placeholder values are drawn from the run stamp, the
 * recorder label and the title, then a template is filled with them and the text is made fit for a
 * file system. A separate search lists the placeholders that the template filling would leave as
 * they stand, in order of first appearance.
 */
#include "note_filename.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

using testing::repeat;

TEST(NoteFileName, BuildsPlaceholderValues) {
    // The title loses its leading date on the way into the values, so a template that holds both
    // date and title does not show the date twice.
    EXPECT_EQ(build_file_name_values("20240315-093000", "20240314_1200.hda", "2024年3月14日 定例"),
              (FileNameValues{"20240315", "20240315-093000", "20240314", "定例"}));
    // Without eight leading digits in the label the meeting date is the run date.
    EXPECT_EQ(build_file_name_values("20240315-093000", "Rec1234567.hda", "x").meeting_date,
              "20240315");
    // Seven digits and a dot are one digit short of a date, so the label is passed over.
    EXPECT_EQ(build_file_name_values("20240315-093000", "2024031.hda", "x").meeting_date,
              "20240315");
    // A stamp too short, or whose ninth byte is inside a character, is taken whole.
    EXPECT_EQ(build_file_name_values("2024", "", "").run_date, "2024");
    EXPECT_EQ(build_file_name_values("2024031日", "", "").run_date, "2024031日");
    EXPECT_EQ(build_file_name_values("12345678", "", "").run_date, "12345678");
}

TEST(NoteFileName, RendersTemplates) {
    const FileNameValues values{"20240315", "20240315-093000", "20240314", "定例"};
    struct Case {
        const char* file_name_template;
        const char* stem;
    };
    // The slash in the second row belongs to the template itself and still becomes an underscore,
    // so a template cannot create folders. A placeholder has to match exactly: spaces inside the
    // braces leave it unfilled.
    const Case cases[] = {
        {"{{会議日}}_{{会議タイトル}}", "20240314_定例"},
        {"{{実行日}}/{{実行日時}}", "20240315_20240315-093000"},
        {"{{date}}_{{会議タイトル}}", "{{date}}_定例"},
        {"{{ 会議日 }}", "{{ 会議日 }}"},
        {"", "untitled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_file_name(c.file_name_template, values), c.stem) << c.file_name_template;
    }
    // A title that looks like a placeholder is not filled again.
    const FileNameValues tricky{"20240315", "20240315-093000", "20240314", "{{実行日}}"};
    EXPECT_EQ(render_file_name("{{会議タイトル}}", tricky), "{{実行日}}");
}

TEST(NoteFileName, FindsUnknownPlaceholders) {
    using List = std::vector<std::string>;
    EXPECT_EQ(find_unknown_placeholders("{{会議日}}_{{実行日}}{{実行日時}}{{会議タイトル}}"),
              List{});
    // A repeated unknown is reported once, and the unclosed braces at the end are no placeholder.
    EXPECT_EQ(find_unknown_placeholders("{{date}}_{{会議日}}_{{date}}_{{"), List{"{{date}}"});
    EXPECT_EQ(find_unknown_placeholders("{{}}"), List{"{{}}"});
    EXPECT_EQ(find_unknown_placeholders("{{ 会議日 }}{{b}}{{a}}"),
              (List{"{{ 会議日 }}", "{{b}}", "{{a}}"}));
    // A placeholder runs from its opening braces to the next closing ones, so the inner opening
    // braces become part of its name.
    EXPECT_EQ(find_unknown_placeholders("{{a{{b}}"), List{"{{a{{b}}"});
}

TEST(NoteFileName, Sanitizes) {
    struct Case {
        std::string name;
        std::string sanitized;
    };
    const std::string jp100 = repeat("会", 100);
    const std::string emoji80 = repeat("🎙", 80);
    // Two limits apply, 80 characters and kMaxStemBytes, and cuts fall between characters: 会 takes
    // 3 bytes, so 75 of them make 225, and 🎙 takes 4, so 56 make 224. Reserved device names are
    // matched in any case and after trimming, hence "CON " gives "CON_". The literal with \xFF is
    // split because the b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"a/b:c", "a_b_c"},
        {"x\ty\x01z\x7f", "x_y_z\x7f"},
        {"\"*<>?\\|", "_______"},
        {"  report.  ", "report"},
        {"...", "untitled"},
        {"", "untitled"},
        {"\u3000 \u3000", "untitled"},
        {". . .", ". ."},
        {"con", "con_"},
        {"COM1", "COM1_"},
        {"lPt9", "lPt9_"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"CON ", "CON_"},
        {"{{x}}", "{{x}}"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {jp100, repeat("会", 75)},  // 80 characters would be 240 bytes
        {repeat("a", 100), repeat("a", 80)},
        {repeat("a", 79) + " b", repeat("a", 79) + " "},  // nothing is trimmed after the cut
        {emoji80, repeat("🎙", 56)},
    };
    for (const auto& c : cases) {
        const std::string out = sanitize_file_name(c.name);
        EXPECT_EQ(out, c.sanitized) << c.name;
        EXPECT_LE(out.size(), kMaxStemBytes);
    }
}

}  // namespace
}  // namespace vellumtrack::core

#include "recorded_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_file.hpp"
#include "pipeline_fakes.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;
using testing::entries_ending;
using testing::put;
using testing::slurp;
using Strings = std::vector<std::string>;

// What a run left when it ended at each point of a write, and what the next write makes of it:
// exactly one file of the note, the one the ledger records, and no leftover.
TEST(RecordedOutput, TheNextWriteFinishesWhateverAnEndedRunLeft) {
    const std::string content = "the answer";
    const struct Case {
        std::string left;  // what the ended run left besides the recorded content
        std::string file;  // content of x.md; empty: none
        std::string temp;  // content of x.vellumtracktmp; empty: none
        std::string written;
        Strings entries;
    } cases[] = {
        {"only the recorded content", "", "", "x.md", {"x.md"}},
        {"half the temporary file", "", "the an", "x.md", {"x.md"}},
        {"the whole temporary file", "", content, "x.md", {"x.md"}},
        {"the file moved into place", content, "", "x.md", {"x.md"}},
        {"the file linked into place", content, content, "x.md", {"x (2).md", "x.md"}},
        {"someone else's file there", "theirs", "", "x (2).md", {"x (2).md", "x.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        testing::TempFolder folder;
        ProcessingLedger ledger = testing::open_test_ledger(folder);
        testing::seed_note(ledger, "n", "n.hda", NoteState::Resummarizing, 5);
        const fs::path md = folder / "md";
        fs::create_directories(md);
        ASSERT_TRUE(ledger.set_pending_output("n", {(md / "x.md").native(), content}).ok());
        if (!c.file.empty()) {
            put(md / "x.md", c.file);
        }
        if (!c.temp.empty()) {
            put(md / "x.vellumtracktmp", c.temp);
        }
        if (c.left == "the file linked into place") {
            put(md / "x (2).md", "kept");  // numbering must not be needed to adopt
        }

        auto recorded = recorded_output_content(ledger, "n", "md");
        ASSERT_TRUE(recorded.ok());
        EXPECT_EQ(*recorded, content);
        EXPECT_EQ(*recorded_output_content(ledger, "n", "txt"), std::nullopt);

        Strings finished;
        auto written =
            write_recorded_output(ledger, "n", OutputPlace{std::nullopt, md, "x", "md"}, content,
                                  [&](const fs::path& path) -> LedgerStatus {
                                      finished.push_back(path.filename().string());
                                      return ledger.advance_state("n", NoteState::Completed, 6);
                                  });
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, md / c.written);
        EXPECT_EQ(finished, Strings{c.written});
        EXPECT_EQ(slurp(md / c.written), content);
        EXPECT_EQ(entries_ending(md, ""), c.entries);
        EXPECT_EQ(*ledger.pending_output("n"), std::nullopt);
        if (c.left == "someone else's file there") {
            EXPECT_EQ(slurp(md / "x.md"), "theirs");
        }
    }
}

// A write that fails keeps the content for the next one, and a failure of the final record
// leaves the file where the next write adopts it.
TEST(RecordedOutput, FailuresKeepTheContent) {
    testing::TempFolder folder;
    ProcessingLedger ledger = testing::open_test_ledger(folder);
    testing::seed_note(ledger, "n", "n.hda", NoteState::ExportPending, 5);
    put(folder / "blocker", "");
    const OutputPlace blocked{std::nullopt, folder / "blocker" / "out", "x", "txt"};
    const auto finish = [&](const fs::path&) -> LedgerStatus {
        return ledger.advance_state("n", NoteState::Exported, 6);
    };

    auto failed = write_recorded_output(ledger, "n", blocked, "text", finish);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(std::get<IoError>(failed.error()), std::errc::not_a_directory);
    EXPECT_EQ(*recorded_output_content(ledger, "n", "txt"), "text");

    const OutputPlace place{std::nullopt, folder / "out", "x", "txt"};
    auto unrecorded = write_recorded_output(ledger, "n", place, "text", [&](const fs::path& p) {
        EXPECT_TRUE(ledger.set_note_column("n", NoteColumn::ExportTxtPath, p.string(), 6).ok());
        return ledger.advance_state("n", NoteState::Completed, 6);  // refused
    });
    ASSERT_FALSE(unrecorded.ok());
    EXPECT_EQ(testing::read_note(ledger, "n").export_txt_path, std::nullopt);

    auto adopted = write_recorded_output(ledger, "n", place, "text", finish);
    ASSERT_TRUE(adopted.ok());
    EXPECT_EQ(entries_ending(folder / "out", ""), Strings{"x.txt"});
    EXPECT_EQ(testing::read_note(ledger, "n").state, NoteState::Exported);
}

}  // namespace
}  // namespace vellumtrack::core

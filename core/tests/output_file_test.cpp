/*
 * Checks how output files reach the disk: under a new numbered name, over an existing file, or by
 * a move that refuses a taken target. Each test works in its own TempFolder, sets up files or
 * links there, calls one or more write functions and then inspects both the result and the folder.
 * Content goes first to a temporary sibling and then to its final name, so many checks ask what
 * happens to that sibling and to older files. Failures come back as error codes in the result.
 */
#include "output_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "note_filename.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;
using testing::entries_ending;
using testing::FileSizeLimit;
using testing::put;
using testing::repeat;
using testing::slurp;
using testing::TempFolder;

TEST(OutputFile, NewFileTakesTheNextFreeNumber) {
    TempFolder dir;
    put(dir / "a.txt", "first");
    put(dir / "a (2).txt", "second");
    auto written = write_new_file(dir.path(), "a", "txt", "third");
    // ASSERT ends the test on failure, so *written below is read only from a successful result.
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(*written, dir / "a (3).txt");
    EXPECT_EQ(slurp(dir / "a (3).txt"), "third");
    EXPECT_EQ(slurp(dir / "a.txt"), "first");
    // Numbering starts at 2, as the bare name counts as the first: with a.txt and a (2).txt taken,
    // the next is 3.
    EXPECT_FALSE(fs::exists(dir / "a (1).txt"));
    EXPECT_FALSE(fs::exists(dir / "a (3).vellumtracktmp"));
}

TEST(OutputFile, NewFileCreatesMissingFolders) {
    TempFolder dir;
    auto written = write_new_file(dir / "x/y", "会議", "md", "本文");
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, dir / "x/y/会議.md");
    EXPECT_EQ(slurp(*written), "本文");
}

// The final move refuses an entry that exists although the existence check passed it; a
// dangling link is such an entry, seen as free by the check and kept by the move.
TEST(OutputFile, NewFileNeverReplacesAnEntryThatTheCheckMissed) {
    TempFolder dir;
    fs::create_symlink(dir / "missing", dir / "a.txt");
    auto written = write_new_file(dir.path(), "a", "txt", "content");
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(*written, dir / "a (2).txt");
    // is_symlink looks at the link itself; exists would follow it to the missing target and report
    // false.
    EXPECT_TRUE(fs::is_symlink(dir / "a.txt"));
    EXPECT_EQ(slurp(dir / "a (2).txt"), "content");
}

TEST(OutputFile, MoveNoReplaceRefusesAnExistingTarget) {
    TempFolder dir;
    put(dir / "from", "new");
    put(dir / "to", "old");
    auto moved = move_no_replace(dir / "from", dir / "to");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), std::errc::file_exists);
    EXPECT_EQ(slurp(dir / "to"), "old");
    // A refused move must leave the source intact, so its content can still go to another name.
    EXPECT_EQ(slurp(dir / "from"), "new");
}

TEST(OutputFile, LongNamesAndTheirTemporarySiblingsFit) {
    TempFolder dir;
    // A sanitised stem at its byte limit, numbered: the name and its sibling still fit.
    const std::string stem = sanitize_file_name(repeat("会", 100));
    // Occupying the bare name forces " (2)", four more bytes, onto a stem cut down from 300 bytes
    // (100 characters of three bytes).
    put(dir / (stem + ".txt"), "");
    auto numbered = write_new_file(dir.path(), stem, "txt", "2");
    ASSERT_TRUE(numbered.ok()) << numbered.error().message();
    EXPECT_EQ(numbered->filename().string(), stem + " (2).txt");

    // An unsanitised stem of four-byte characters is cut at a character boundary.
    auto cut = write_new_file(dir.path(), repeat("🎙", 80), "md", "x");
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    const std::string name = cut->filename().string();
    // Computes the sibling's length: drop the three bytes of ".md", then add a dot and the
    // temporary extension.
    EXPECT_LE(name.size() - 3 + kTempExtension.size() + 1, kMaxFileNameBytes);
    // Seven bytes are one whole four-byte character plus ".md"; a cut inside a character would
    // break this match.
    EXPECT_EQ(name.substr(name.size() - 7), "🎙.md");
}

TEST(OutputFile, AtomicWriteGoesThroughTheTemporarySibling) {
    TempFolder dir;
    EXPECT_EQ(temp_sibling(dir / "Notes.txt"), dir / "Notes.vellumtracktmp");
    EXPECT_EQ(temp_sibling(dir / "Notes"), dir / "Notes.vellumtracktmp");
    // The leftover is longer than "new", so writing over it without truncating would leave its
    // tail in Notes.txt.
    put(dir / "Notes.vellumtracktmp", "leftover from an earlier failure, longer than the new");
    put(dir / "Notes.txt", "old");
    auto written = write_atomic(dir / "Notes.txt", "new");
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(slurp(dir / "Notes.txt"), "new");
    EXPECT_FALSE(fs::exists(dir / "Notes.vellumtracktmp"));
}

TEST(OutputFile, ExistingFileRecreatesItsFolderWhereAtomicWriteFails) {
    TempFolder dir;
    auto plain = write_atomic(dir / "gone/a.txt", "x");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), std::errc::no_such_file_or_directory);

    // Same path and content as above, so the only difference is that this function creates the
    // folder.
    auto written = write_existing_file(dir / "gone/a.txt", "x");
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(slurp(dir / "gone/a.txt"), "x");
}

// A write that fails midway (a full disk) takes its partial temporary file away with it.
TEST(OutputFile, FailedWritesLeaveNoTemporaryFile) {
    TempFolder dir;
    const std::string content = repeat("x", 40 * 1024);
    put(dir / "b.txt", "old");
    {
        // The limit lies below the 40 KiB content, so writing can start but not finish. The block
        // ends the limit before the checks and the next case.
        FileSizeLimit disk(24 * 1024);
        auto fresh = write_new_file(dir.path(), "a", "txt", content);
        ASSERT_FALSE(fresh.ok());
        EXPECT_EQ(fresh.error(), std::errc::file_too_large);
        auto replaced = write_atomic(dir / "b.txt", content);
        ASSERT_FALSE(replaced.ok());
    }
    EXPECT_EQ(slurp(dir / "b.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));

    // The link sits at the sibling's name, so writing the temporary file for c.md lands in
    // /dev/full, which fails with "no space" on Linux.
    fs::create_symlink("/dev/full", dir / "c.vellumtracktmp");
    auto full = write_new_file(dir.path(), "c", "md", "answer");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), std::errc::no_space_on_device);
    EXPECT_EQ(entries_ending(dir.path(), ".vellumtracktmp"), std::vector<std::string>{});
    EXPECT_EQ(entries_ending(dir.path(), ""), std::vector<std::string>{"b.txt"});
}

TEST(OutputFile, PathsWithNulAreRefused) {
    TempFolder dir;
    // The NUL is added as a counted string, because a "\0" literal would be read as empty.
    const fs::path folder = (dir.path() / "out").string() + std::string(1, '\0') + "other";
    auto written = write_new_file(folder, "a", "txt", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), std::errc::invalid_argument);
    // A system call would stop reading the path at the NUL and create "out", so the refusal must
    // come before any folder is made.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace vellumtrack::core

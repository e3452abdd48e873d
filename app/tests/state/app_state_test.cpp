/*
 * Checks what create_app_state builds in a folder and which text it answers when it cannot. The
 * state bundles the ledger, run slot, download watch, key store and bridge; the first three are
 * reached through locks that can fail, so the tests check each lock before using it. The ledger
 * lives on disk and is found again by a later state on the same folder.
 */
#include "app_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "failure_kind.hpp"
#include "memory_key_store.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::testing::put;
using core::testing::TempFolder;

// Uses a key store in memory, so the tests do not depend on the desktop's key storage.
core::Result<std::unique_ptr<AppState>, std::string> create(const fs::path& folder) {
    return create_app_state(folder, std::make_unique<testing::MemoryKeyStore>());
}

TEST(CreateAppState, OpensTheLedgerInANewFolderWithAnIdleRunSlot) {
    TempFolder temp;
    const fs::path folder = temp / "data" / "app.vellumtrack.desktop";
    auto state = create(folder);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_TRUE(fs::is_regular_file(folder / "processing-ledger.sqlite3"));
    ASSERT_NE((*state)->key_store, nullptr);

    auto run = (*state)->run.lock();
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE((*run)->busy);
    EXPECT_FALSE((*run)->is_running);
    EXPECT_EQ((*run)->current_stage, std::nullopt);
    EXPECT_EQ((*run)->current_note, std::nullopt);
    EXPECT_EQ((*run)->processed_in_run, 0u);
    // The stop flag exists before any run, so it can be read without a null check even when idle.
    ASSERT_NE((*run)->stop, nullptr);
    EXPECT_FALSE((*run)->stop->load());

    auto watch = (*state)->download_watch.lock();
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ((*watch)->dir, std::nullopt);
    EXPECT_TRUE((*watch)->baseline.empty());
    EXPECT_EQ((*watch)->tracker.interval_ms(), 1500u);
    EXPECT_EQ((*state)->bridge.pending_count(), 0u);
}

TEST(CreateAppState, KeepsTheNotesOfAnExistingLedger) {
    TempFolder temp;
    {
        // The block ends the first state before the second opens, so the note can come only from
        // the file.
        auto first = create(temp.path());
        ASSERT_TRUE(first.ok()) << first.error();
        auto ledger = (*first)->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        ASSERT_TRUE((*ledger)->upsert_detected("note-1", "rec.hda", 1000).ok());
    }
    auto second = create(temp.path());
    ASSERT_TRUE(second.ok()) << second.error();
    auto ledger = (*second)->ledger.lock();
    ASSERT_TRUE(ledger.ok());
    auto note = (*ledger)->get_note_record("note-1");
    ASSERT_TRUE(note.ok());
    EXPECT_TRUE(note->has_value());
}

TEST(CreateAppState, AnswersOneTextForEachFailure) {
    TempFolder temp;
    EXPECT_EQ(create("").error(), "アプリデータフォルダを取得できません");

    // A regular file stands where a parent folder is needed, so creating the path below it fails.
    put(temp / "blocker", "a file where the folder should be");
    EXPECT_EQ(create(temp / "blocker" / "app").error(), "アプリデータフォルダを作成できません");

    const fs::path folder = temp / "broken";
    fs::create_directories(folder);
    // SQLite files begin with a fixed header, which 4096 letters lack.
    put(folder / "processing-ledger.sqlite3", std::string(4096, 'x'));
    auto broken = create(folder);
    ASSERT_FALSE(broken.ok());
    // The database named once, then the failure's kind; the library's own text is the log's.
    EXPECT_EQ(broken.error(), "処理履歴データベースを開けません: " +
                                  core::failure_message(core::FailureKind::NotADatabase));
}

}  // namespace
}  // namespace vellumtrack::app

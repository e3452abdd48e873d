/*
 * Exercises the processing ledger, a SQLite file with a row for each note, through its public
 * operations and checks the outcome by reading rows back. The fixture gives a test its own folder
 * and file path; the test then opens a ledger on that path, which creates or extends the tables.
 * Raw SQL goes to the same file over a second connection, to set up states or damage that the
 * ledger's own steps would refuse. Order matters there: run before the first opening, it builds an
 * older file that the opening must bring up to date, and run after it, it changes rows of the
 * present schema. Tests that close and reopen the ledger check that what they read came from the
 * file and not from memory.
 */
#include "processing_ledger.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so tests share no rows. The ledger is
// deliberately no member: a test opens it itself and can prepare the file first, or end one
// ledger's scope before opening the next.
class LedgerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the test name keeps
        // tests within one process apart, as in "vt-ledger-4711-UpsertKeepsTheFirstSighting".
        dir_ = fs::temp_directory_path() /
               ("vt-ledger-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have died before its cleanup; without this its
        // old rows would turn up in a ledger the test takes for new.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "processing-ledger.sqlite3").string();
    }
    // Runs after the test body has returned, also when an ASSERT cut it short, so ledgers held as
    // locals there are already destroyed. Removing the folder also takes any journal files SQLite
    // left beside the database.
    void TearDown() override { fs::remove_all(dir_); }

    // The ledger is moved out to the caller, whose scope then decides how long it lives; several
    // tests use an inner block to end it before the next opening.
    ProcessingLedger open() {
        auto ledger = open_ledger(path_);
        EXPECT_TRUE(ledger.ok()) << (ledger ? "" : ledger_error_message(ledger.error()));
        return std::move(ledger).value();
    }

    // Runs raw SQL on the file beside the ledger, as another program or an old version would.
    void raw_sql(const std::string& sql) {
        // The connection lasts for this one call and works in autocommit, so its changes are
        // committed and its locks released before the ledger's next operation. A ledger that is
        // already open sees them on its next read.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
        // SQLite allocates the message, so it goes back through sqlite3_free, after the
        // expectation above has printed it. On success the pointer is still null, which
        // sqlite3_free accepts.
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // ASSERT returns without a value and so does not compile in a function that returns a record.
    // EXPECT notes the failure instead, and the default record lets the test go on without
    // dereferencing an empty optional.
    NoteRecord read(ProcessingLedger& ledger, const std::string& id) {
        auto record = ledger.get_note_record(id);
        EXPECT_TRUE(record.ok() && record->has_value());
        return record.ok() && record->has_value() ? **record : NoteRecord{};
    }

    fs::path dir_;
    // Names the file for both the ledger and raw SQL, so the two always meet in the same database.
    std::string path_;
};

// The first ledger ends with the inner block, so the second opening meets a file that already has
// its tables and a row. Opening must be repeatable and keep that row.
TEST_F(LedgerTest, FreshFileGetsBothTablesAndReopens) {
    {
        auto ledger = open();
        ASSERT_TRUE(ledger.upsert_detected("n1", "2025-01-01 10_00_00.hda", 10).ok());
    }
    auto ledger = open();  // the three column additions now meet "duplicate column name"
    const auto record = read(ledger, "n1");
    EXPECT_EQ(record.state, NoteState::Detected);
    EXPECT_EQ(record.original_file_name, "2025-01-01 10_00_00.hda");
    EXPECT_EQ(record.attempt_count, 0u);
    EXPECT_EQ(record.updated_at_ms, 10);
    // An empty list and a failed query differ here: a missing table would make the call fail, so
    // success with no rows shows that the second table exists.
    auto runs = ledger.recent_schedule_runs(5);
    ASSERT_TRUE(runs.ok());
    EXPECT_TRUE(runs->empty());
}

TEST_F(LedgerTest, OlderSchemaGainsTheLaterColumns) {
    // Runs before any opening, so the ledger finds a notes table that lacks the export path,
    // re-summary path and pending output columns, with a row already in it.
    raw_sql(
        "CREATE TABLE notes (note_id TEXT PRIMARY KEY, original_file_name TEXT NOT NULL, "
        "generated_title TEXT, state TEXT NOT NULL, output_dir TEXT, attempt_count INTEGER NOT "
        "NULL DEFAULT 0, last_error TEXT, last_error_category TEXT, retry_from TEXT, "
        "updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO notes (note_id, original_file_name, state, output_dir, updated_at_ms) "
        "VALUES ('old', 'a.hda', 'exported', '/out', 5);");
    auto ledger = open();
    const auto record = read(ledger, "old");
    EXPECT_EQ(record.state, NoteState::Exported);
    EXPECT_EQ(record.output_dir, "/out");
    EXPECT_EQ(record.export_txt_path, std::nullopt);
    EXPECT_EQ(record.resummary_md_path, std::nullopt);
    // The outer result says whether the note was found, the inner optional whether it has output
    // pending. An old row must therefore read as present with nothing pending, not as an error.
    EXPECT_EQ(*ledger.pending_output("old"), std::nullopt);
    // The added columns must take writes as well as reads, so the old row is moved on and given a
    // pending output.
    ASSERT_TRUE(ledger.advance_state("old", NoteState::Resummarizing, 6).ok());
    ASSERT_TRUE(ledger.set_pending_output("old", {"/md/a.md", "answer"}).ok());
}

TEST_F(LedgerTest, OpeningFailuresAreSqliteErrors) {
    { std::ofstream(path_) << "this is not a database, just some text that is long enough"; }
    // SQLite opens a file lazily and notices that it is no database when it first reads it, so
    // open_ledger has to go far enough to meet that error and report it.
    auto garbage = open_ledger(path_);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind, LedgerError::Kind::Sqlite);
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix and leaves the text after it open.
    EXPECT_EQ(ledger_error_message(garbage.error())
                  .rfind("処理履歴データベースの操作に失敗しました: ", 0),
              0u);

    // A C string ends at its first NUL, so SQLite would be handed just the part up to "a.sqlite3"
    // and create that file. The name must be refused before that, which the last check proves by
    // finding no such file.
    const std::string with_nul = (dir_ / "a.sqlite3").string() + std::string(1, '\0') + ".x";
    auto nul = open_ledger(with_nul);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().kind, LedgerError::Kind::Sqlite);
    EXPECT_FALSE(fs::exists(dir_ / "a.sqlite3"));
}

// A note is reported again each time it is listed. The second sighting, at time 3, must change
// neither name nor state, and the time stays at 2, so being seen again does not make a note look
// recently updated.
TEST_F(LedgerTest, UpsertKeepsTheFirstSighting) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n1", "first.hda", 1).ok());
    ASSERT_TRUE(ledger.advance_state("n1", NoteState::HinotesGenerating, 2).ok());
    ASSERT_TRUE(ledger.upsert_detected("n1", "second.hda", 3).ok());
    const auto record = read(ledger, "n1");
    EXPECT_EQ(record.original_file_name, "first.hda");
    EXPECT_EQ(record.state, NoteState::HinotesGenerating);
    EXPECT_EQ(record.updated_at_ms, 2);
}

// Tries all 81 pairs of the nine states. Each pair has a note of its own, with an id such as
// "detected>exported", and raw SQL puts it into the starting state, because the ledger's steps
// could not bring a new note into each of them directly.
TEST_F(LedgerTest, StateMachineAllowsOnlyForwardSteps) {
    const NoteState all[] = {
        NoteState::Detected,      NoteState::HinotesGenerating, NoteState::HinotesGenerated,
        NoteState::ExportPending, NoteState::Exported,          NoteState::Resummarizing,
        NoteState::Completed,     NoteState::RetryPending,      NoteState::Stopped};
    auto ledger = open();
    for (const NoteState from : all) {
        for (const NoteState to : all) {
            const std::string id = std::string(to_text(from)) + ">" + std::string(to_text(to));
            ASSERT_TRUE(ledger.upsert_detected(id, "x.hda", 1).ok());
            raw_sql("UPDATE notes SET state = '" + std::string(to_text(from)) +
                    "' WHERE note_id = '" + id + "'");
            const auto before = read(ledger, id);
            const auto step = ledger.advance_state(id, to, 99);
            // The rule is derived from the enum's numbers, so it holds while the states are
            // numbered in the order of the list above. Six pairs are then allowed, from detected
            // to hinotes_generating up to resummarizing to completed. The second condition rules
            // out completed to retry_pending, which is also one number up.
            const bool allowed =
                static_cast<int>(to) == static_cast<int>(from) + 1 && to <= NoteState::Completed;
            EXPECT_EQ(step.ok(), allowed) << id;
            const auto after = read(ledger, id);
            if (allowed) {
                EXPECT_EQ(after.state, to) << id;
                EXPECT_EQ(after.updated_at_ms, 99) << id;
            } else {
                // The whole record is compared, so a refused step may not even leave its time, 99,
                // behind.
                EXPECT_EQ(after, before) << id;
                EXPECT_EQ(ledger_error_message(step.error()),
                          "ノート " + id + " の状態を " + std::string(to_text(from)) + " から " +
                              std::string(to_text(to)) + " へ変更できません");
            }
        }
    }
    // The step itself is one that a new note may take, so the error must come from the unknown id
    // and say so.
    const auto missing = ledger.advance_state("nobody", NoteState::HinotesGenerating, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(ledger_error_message(missing.error()), "ノート nobody の処理履歴が見つかりません");
}

TEST_F(LedgerTest, FirstExportTimeIsWrittenOnce) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    raw_sql("UPDATE notes SET state = 'export_pending' WHERE note_id = 'n'");
    ASSERT_TRUE(ledger.advance_state("n", NoteState::Exported, 50).ok());
    // Raw SQL takes the note back so that it can be exported twice, which advance_state alone
    // would not allow. The time of the first export, 50, must survive the second at 70.
    raw_sql("UPDATE notes SET state = 'export_pending' WHERE note_id = 'n'");
    ASSERT_TRUE(ledger.advance_state("n", NoteState::Exported, 70).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT first_exported_at_ms FROM notes", -1, &statement, nullptr);
    // If preparing the query failed, the statement is still null and stepping it returns an error
    // code, so this check also covers a missing column.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), 50);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Failures add up over the note's whole life: the three here fall in three different stages, and
// neither a resume nor a successful step between them sets the count back.
TEST_F(LedgerTest, ThirdFailureStopsTheNoteForGood) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    ASSERT_TRUE(ledger.advance_state("n", NoteState::HinotesGenerating, 2).ok());

    auto first = ledger.record_failure("n", "画面が違う", ErrorCategory::UiMismatch, 3);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, NoteState::RetryPending);
    auto record = read(ledger, "n");
    EXPECT_EQ(record.attempt_count, 1u);
    EXPECT_EQ(record.retry_from, NoteState::HinotesGenerating);
    EXPECT_EQ(record.last_error, "画面が違う");
    EXPECT_EQ(record.last_error_category, ErrorCategory::UiMismatch);

    // A failure outside the working states is refused and counts nothing.
    auto refused = ledger.record_failure("n", "x", ErrorCategory::Other, 4);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to, NoteState::RetryPending);
    EXPECT_EQ(read(ledger, "n").attempt_count, 1u);

    // Resuming returns the note to the state it failed in and clears retry_from, but keeps the
    // last error, so the reason stays readable while the note is worked on again.
    auto resumed = ledger.resume_retry("n", 5);
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(*resumed, NoteState::HinotesGenerating);
    record = read(ledger, "n");
    EXPECT_EQ(record.retry_from, std::nullopt);
    EXPECT_EQ(record.last_error, "画面が違う");

    // Second failure in the export stage, then the third in the re-summary stage.
    ASSERT_TRUE(ledger.advance_state("n", NoteState::HinotesGenerated, 6).ok());
    ASSERT_TRUE(ledger.advance_state("n", NoteState::ExportPending, 7).ok());
    auto second = ledger.record_failure("n", "dl", ErrorCategory::Other, 8);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, NoteState::RetryPending);
    // The note resumes at export_pending, where the second failure struck, and not at the stage of
    // the first.
    ASSERT_EQ(*ledger.resume_retry("n", 9), NoteState::ExportPending);
    ASSERT_TRUE(ledger.advance_state("n", NoteState::Exported, 10).ok());
    ASSERT_TRUE(ledger.advance_state("n", NoteState::Resummarizing, 11).ok());
    auto third = ledger.record_failure("n", "api", ErrorCategory::ApiError, 12);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, NoteState::Stopped);
    record = read(ledger, "n");
    EXPECT_EQ(record.attempt_count, 3u);
    // A stopped note keeps no state to go back to, and the resume below is refused.
    EXPECT_EQ(record.retry_from, std::nullopt);

    auto resume_stopped = ledger.resume_retry("n", 13);
    ASSERT_FALSE(resume_stopped.ok());
    EXPECT_EQ(ledger_error_message(resume_stopped.error()),
              "ノート n の状態を stopped から retry_pending へ変更できません");
}

// Failures that are not the note's own are recorded like any other but never stop the note.
TEST_F(LedgerTest, FailuresElsewhereUseUpNoAttempt) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    ASSERT_TRUE(ledger.advance_state("n", NoteState::HinotesGenerating, 2).ok());
    // Four rounds are one more than the three failures that would stop a note if they counted
    // against it.
    for (int i = 0; i < 4; ++i) {
        auto recorded = ledger.record_failure("n", "ログイン切れ", ErrorCategory::LoginLost, 3 + i,
                                              Blame::Elsewhere);
        ASSERT_TRUE(recorded.ok());
        EXPECT_EQ(*recorded, NoteState::RetryPending);
        const auto record = read(ledger, "n");
        EXPECT_EQ(record.attempt_count, 0u);
        EXPECT_EQ(record.retry_from, NoteState::HinotesGenerating);
        EXPECT_EQ(record.last_error_category, ErrorCategory::LoginLost);
        // The time is stored as given, even when it lies before the last one: from the second
        // round on, the failure's 4 to 6 follows a resume at 10.
        EXPECT_EQ(record.updated_at_ms, 3 + i);
        ASSERT_EQ(*ledger.resume_retry("n", 10), NoteState::HinotesGenerating);
    }
    // Without a blame argument the failure is the note's own. It counts as the first attempt, so
    // the four before it left no hidden trace.
    ASSERT_EQ(*ledger.record_failure("n", "画面", ErrorCategory::UiMismatch, 20),
              NoteState::RetryPending);
    EXPECT_EQ(read(ledger, "n").attempt_count, 1u);
}

// A note the site no longer has is stopped at once, its attempts as they were.
TEST_F(LedgerTest, AVanishedNoteStopsWithoutUsingAnAttempt) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    ASSERT_TRUE(ledger.advance_state("n", NoteState::HinotesGenerating, 2).ok());
    // One ordinary failure comes first so that the count stands at 1. The stop below then clearly
    // happens short of three and leaves that 1 alone.
    ASSERT_TRUE(ledger.record_failure("n", "画面", ErrorCategory::UiMismatch, 3).ok());
    ASSERT_EQ(*ledger.resume_retry("n", 4), NoteState::HinotesGenerating);
    auto recorded =
        ledger.record_failure("n", "もうありません", ErrorCategory::Other, 5, Blame::Vanished);
    ASSERT_TRUE(recorded.ok());
    EXPECT_EQ(*recorded, NoteState::Stopped);
    const auto record = read(ledger, "n");
    EXPECT_EQ(record.attempt_count, 1u);
    EXPECT_EQ(record.retry_from, std::nullopt);
    EXPECT_EQ(record.last_error, "もうありません");
}

// What a write has ready is kept byte for byte, without moving the note in the lists; a
// transaction whose step fails leaves nothing of its earlier steps.
TEST_F(LedgerTest, PendingOutputAndTransactions) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    EXPECT_EQ(*ledger.pending_output("n"), std::nullopt);
    // The first value holds bytes that are not valid UTF-8 and a NUL inside the content, hence the
    // explicit length of 4. The second has empty content, which must come back as an output that
    // is present and empty, not as nothing pending. It also replaces the first.
    for (const PendingOutput& pending :
         {PendingOutput{"/out/caf\xe9.txt", std::string("a\0b\xff", 4)},
          PendingOutput{"/o/e.md", ""}}) {
        ASSERT_TRUE(ledger.set_pending_output("n", pending).ok());
        EXPECT_EQ(*ledger.pending_output("n"), pending);
    }
    EXPECT_EQ(read(ledger, "n").updated_at_ms, 1);
    EXPECT_EQ(ledger.set_pending_output("none", {"/a", "b"}).error().kind,
              LedgerError::Kind::NotFound);
    EXPECT_EQ(ledger.pending_output("none").error().kind, LedgerError::Kind::NotFound);

    // The first two steps succeed inside the transaction, as their expectations show, so their
    // absence afterwards can come from the rollback alone. The last step, detected to completed,
    // is refused, and its error is what the transaction returns.
    auto failed = ledger.in_transaction([&]() -> LedgerStatus {
        EXPECT_TRUE(ledger.clear_pending_output("n").ok());
        EXPECT_TRUE(ledger.set_note_column("n", NoteColumn::OutputDir, "/o", 2).ok());
        return ledger.advance_state("n", NoteState::Completed, 3);
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, LedgerError::Kind::InvalidTransition);
    EXPECT_EQ(read(ledger, "n").output_dir, std::nullopt);
    EXPECT_EQ(*ledger.pending_output("n"), (PendingOutput{"/o/e.md", ""}));

    ASSERT_TRUE(ledger
                    .in_transaction([&]() -> LedgerStatus {
                        // The same clearing as before, now followed by an allowed step, so both
                        // changes are committed together.
                        EXPECT_TRUE(ledger.clear_pending_output("n").ok());
                        return ledger.advance_state("n", NoteState::HinotesGenerating, 4);
                    })
                    .ok());
    EXPECT_EQ(read(ledger, "n").state, NoteState::HinotesGenerating);
    EXPECT_EQ(*ledger.pending_output("n"), std::nullopt);
}

TEST_F(LedgerTest, RestoreStatePutsTheSavedStateAndTimeBack) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    raw_sql(
        "UPDATE notes SET state = 'retry_pending', retry_from = 'resummarizing', "
        "attempt_count = 1, last_error = 'e', updated_at_ms = 20");
    // The snapshot taken here, with retry_pending, time 20 and count 1, is what restore_state
    // later works from.
    const auto saved = read(ledger, "n");

    // Only a note in resummarizing can be put back.
    auto early = ledger.restore_state(saved);
    // The note is still in retry_pending at this point, so there is nothing to undo and the call
    // is refused.
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind, LedgerError::Kind::InvalidTransition);

    ASSERT_EQ(*ledger.resume_retry("n", 30), NoteState::Resummarizing);
    // Count and error now differ from the snapshot, which lets the checks below tell restored
    // fields from those left alone.
    raw_sql("UPDATE notes SET attempt_count = 2, last_error = 'later'");
    ASSERT_TRUE(ledger.restore_state(saved).ok());
    const auto restored = read(ledger, "n");
    EXPECT_EQ(restored.state, NoteState::RetryPending);
    EXPECT_EQ(restored.retry_from, NoteState::Resummarizing);
    EXPECT_EQ(restored.updated_at_ms, 20);
    EXPECT_EQ(restored.attempt_count, 2u);  // a stop is not a failure: counts stay as they are
    EXPECT_EQ(restored.last_error, "later");
}

// The four columns get different values at rising times, so a write that lands in the wrong column
// shows up. The record ends with time 5 because each write also stamps the row.
TEST_F(LedgerTest, SetNoteColumnWritesTheChosenColumnOnly) {
    auto ledger = open();
    ASSERT_TRUE(ledger.upsert_detected("n", "x.hda", 1).ok());
    ASSERT_TRUE(ledger.set_note_column("n", NoteColumn::GeneratedTitle, "会議", 2).ok());
    ASSERT_TRUE(ledger.set_note_column("n", NoteColumn::ExportTxtPath, "/o/a.txt", 3).ok());
    ASSERT_TRUE(ledger.set_note_column("n", NoteColumn::OutputDir, "/o", 4).ok());
    ASSERT_TRUE(ledger.set_note_column("n", NoteColumn::ResummaryMdPath, "/r/a.md", 5).ok());
    const auto record = read(ledger, "n");
    EXPECT_EQ(record.generated_title, "会議");
    EXPECT_EQ(record.export_txt_path, "/o/a.txt");
    EXPECT_EQ(record.output_dir, "/o");
    EXPECT_EQ(record.resummary_md_path, "/r/a.md");
    EXPECT_EQ(record.updated_at_ms, 5);
    auto missing = ledger.set_note_column("none", NoteColumn::OutputDir, "/o", 6);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, LedgerError::Kind::NotFound);
}

TEST_F(LedgerTest, StrictReadsFailAsAWholeAndNameTheColumn) {
    // The corruption is the SET part of an UPDATE on the bad row; the column is the name that the
    // error message must contain.
    struct Case {
        std::string corruption;
        std::string column;
    };
    // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned count holds. 'two' and
    // 1.5 stay text and real, because SQLite's column affinity converts a value only when nothing
    // is lost. X'61' is the letter a, but as a blob, so its type alone must fail it, while the
    // CAST gives real text whose byte is not valid UTF-8.
    const Case cases[] = {
        {"state = 'finished'", "state"},
        {"state = NULL", "state"},
        {"attempt_count = -1", "attempt_count"},
        {"attempt_count = 4294967296", "attempt_count"},
        {"attempt_count = 'two'", "attempt_count"},
        {"updated_at_ms = 1.5", "updated_at_ms"},
        {"retry_from = 'later'", "retry_from"},
        {"last_error_category = 'bad'", "last_error_category"},
        {"generated_title = X'FF'", "generated_title"},
        {"original_file_name = CAST(X'FF' AS TEXT)", "original_file_name"},
        {"output_dir = X'61'", "output_dir"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new file; the ledger of the round before was destroyed at the
        // end of its loop body.
        fs::remove(path_);
        {
            auto ledger = open();
            ASSERT_TRUE(ledger.upsert_detected("good", "a.hda", 1).ok());
            ASSERT_TRUE(ledger.upsert_detected("bad", "b.hda", 2).ok());
        }
        // SQLite's NOT NULL would refuse some corruptions; drop it the way a damaged file might.
        raw_sql(
            "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
            "'state TEXT NOT NULL', 'state TEXT') WHERE name = 'notes';");
        // This must be a separate call from the schema edit: a connection keeps the schema it has
        // parsed, so the dropped NOT NULL takes effect for one opened afterwards.
        raw_sql("UPDATE notes SET " + c.corruption + " WHERE note_id = 'bad'");
        auto ledger = open();
        auto listed = ledger.list_note_records();
        // One damaged row fails the whole list instead of being left out, so a caller cannot
        // mistake a partial list for a full one. The good row can still be read by its own id.
        ASSERT_FALSE(listed.ok()) << c.corruption;
        const auto message = ledger_error_message(listed.error());
        EXPECT_NE(message.find(c.column), std::string::npos) << message;
        EXPECT_FALSE(ledger.get_note_record("bad").ok()) << c.corruption;
        EXPECT_TRUE(ledger.get_note_record("good").ok()) << c.corruption;
    }
}

// The dashboard's read: the newest rows only, served by an index (no sort over the table), so
// that a row beyond them, even a damaged one, costs nothing and fails nothing.
TEST_F(LedgerTest, RecentNotesAreTheNewestRowsReadThroughTheIndex) {
    {
        auto ledger = open();
        for (int i = 1; i <= 6; ++i) {
            ASSERT_TRUE(ledger.upsert_detected("n" + std::to_string(i), "a.hda", i * 10).ok());
        }
    }
    // n1 has the oldest time, 10, against 60 for n6, so the damage sits where a short read should
    // not reach.
    raw_sql("UPDATE notes SET state = 'finished' WHERE note_id = 'n1'");
    auto ledger = open();
    // Three rows from the newest are n6, n5 and n4. A limit of 6 below reaches the damaged n1 and
    // must fail.
    auto recent = ledger.list_recent_note_records(3);
    ASSERT_TRUE(recent.ok()) << ledger_error_message(recent.error());
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ((*recent)[0].note_id, "n6");
    EXPECT_EQ((*recent)[2].note_id, "n4");
    EXPECT_TRUE(ledger.list_recent_note_records(0)->empty());
    EXPECT_FALSE(ledger.list_recent_note_records(6).ok());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::string plan;
    sqlite3_stmt* statement = nullptr;
    // The query is written out here and not taken from the ledger: the check shows that the index
    // exists and that SQLite picks it for this order and a limit. Anyone changing the ledger's
    // ordering has to change this text too.
    sqlite3_prepare_v2(
        db, "EXPLAIN QUERY PLAN SELECT * FROM notes ORDER BY updated_at_ms DESC LIMIT 20", -1,
        &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        // EXPLAIN QUERY PLAN returns id, parent, an unused column and then the readable detail,
        // hence column 3.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        plan += "\n";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_NE(plan.find("USING INDEX notes_by_update"), std::string::npos) << plan;
    // SQLite names a temporary B-tree in the plan when it has to sort rows for ORDER BY.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(LedgerTest, ScheduleRunsNewestFirstWithLimit) {
    auto ledger = open();
    for (int i = 1; i <= 7; ++i) {
        ScheduleRunRecord record;
        record.scheduled_at_ms = i;
        // Even runs fill the optional fields and odd ones leave them empty, so the newest two, 7
        // and 6, cover both an absent and a present value.
        if (i % 2 == 0) {
            record.started_at_ms = i + 100;
            record.finished_at_ms = i + 200;
            record.detail = "run " + std::to_string(i);
        }
        record.result = i == 7 ? ScheduleRunResult::Missed : ScheduleRunResult::Completed;
        ASSERT_TRUE(ledger.insert_schedule_run(record).ok());
    }
    auto five = ledger.recent_schedule_runs(5);
    ASSERT_TRUE(five.ok());
    // Of seven runs the limit keeps 7, 6, 5, 4 and 3, so the last entry is run 3.
    ASSERT_EQ(five->size(), 5u);
    EXPECT_EQ((*five)[0].scheduled_at_ms, 7);
    EXPECT_EQ((*five)[0].result, ScheduleRunResult::Missed);
    EXPECT_EQ((*five)[0].started_at_ms, std::nullopt);
    EXPECT_EQ((*five)[0].detail, std::nullopt);
    EXPECT_EQ((*five)[1].detail, "run 6");
    EXPECT_EQ((*five)[4].scheduled_at_ms, 3);
    EXPECT_TRUE(ledger.recent_schedule_runs(0)->empty());
}

// A ledger written before the last run was kept gains its table; the run's end replaces the one
// before it and a new run's start takes it away.
TEST_F(LedgerTest, TheLastRunIsKeptOnceInOlderLedgersToo) {
    raw_sql(
        "CREATE TABLE notes (note_id TEXT PRIMARY KEY, original_file_name TEXT NOT NULL, "
        "generated_title TEXT, state TEXT NOT NULL, output_dir TEXT, attempt_count INTEGER NOT "
        "NULL DEFAULT 0, last_error TEXT, last_error_category TEXT, retry_from TEXT, "
        "updated_at_ms INTEGER NOT NULL);"
        "CREATE TABLE schedule_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "scheduled_at_ms INTEGER NOT NULL, started_at_ms INTEGER, finished_at_ms INTEGER, "
        "result TEXT NOT NULL, detail TEXT);"
        "INSERT INTO schedule_runs (scheduled_at_ms, result) VALUES (1, 'missed');");
    const LastRunRecord failed{RunResult::Failed, "実行に失敗しました（0件処理）", true, 20};
    const LastRunRecord stopped{RunResult::Stopped, "停止指示により中断しました", true, 30};
    {
        auto ledger = open();
        // Opening adds the missing table empty, which reads as no last run and not as an error,
        // and the schedule run stored earlier is still there.
        EXPECT_EQ(*ledger.last_run(), std::nullopt);
        EXPECT_EQ(ledger.recent_schedule_runs(5)->size(), 1u);
        ASSERT_TRUE(ledger.set_last_run(failed).ok());
        // The second record overwrites the first. Reading it after a reopening shows that it was
        // kept in the file.
        ASSERT_TRUE(ledger.set_last_run(stopped).ok());
    }
    auto ledger = open();
    EXPECT_EQ(*ledger.last_run(), stopped);
    ASSERT_TRUE(ledger.clear_last_run().ok());
    EXPECT_EQ(*ledger.last_run(), std::nullopt);

    // A stored result that the ledger does not know must make the read fail; returning nothing
    // would look the same as having no last run.
    raw_sql("INSERT INTO last_run VALUES (1, 'vanished', 'x', 0, 1)");
    EXPECT_FALSE(ledger.last_run().ok());
}

}  // namespace
}  // namespace vellumtrack::core

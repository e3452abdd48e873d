#include "note_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "failure_kind.hpp"
#include "pipeline_fakes.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;
using testing::expect_ok;
using testing::read_note;
using testing::seed_note;

using Strings = std::vector<std::string>;

// One ledger file, one output folder and fresh fakes.
struct HinotesBench {
    // The folder has to stay the first member: ledger and output_root are initialised from it, and
    // members are built in the order of declaration. Destruction runs the other way, so the ledger
    // is closed before its folder goes.
    testing::TempFolder folder;
    ProcessingLedger ledger = testing::open_test_ledger(folder);
    testing::ScriptedDriver driver;
    testing::FixedClock clock;
    testing::StopFlag stop;
    testing::RecordingProgress progress;
    // Just a path: the bench does not create the folder. Tests rely on that when they check that a
    // run wrote nothing there or put a plain file in its place.
    fs::path output_root = folder / "out";
    HiNotesSummaryConditions conditions{"議事録", "日本語", "GPT-4o"};
    std::string file_template = "{{会議日}}_{{会議タイトル}}";

    // Takes ids and labels in turn and adds them to what is already listed, so a later call
    // extends the list. An id at the end without a label is dropped, because the loop needs both i
    // and i + 1 to be inside the vector.
    void list(const std::vector<std::string>& ids_and_labels) {
        for (std::size_t i = 0; i + 1 < ids_and_labels.size(); i += 2) {
            driver.listed.push_back({ids_and_labels[i], ids_and_labels[i + 1]});
        }
    }

    // The members are handed over as they are at the time of the call, so a test may change the
    // template, output folder or stop flag between runs. The default limit is far above the number
    // of notes listed in these tests, which means that it does not bind unless a test passes its
    // own.
    Result<HinotesRunSummary, RunNotesError> run(std::uint32_t limit = 100) {
        return run_notes(driver, ledger, clock, output_root, conditions, limit, file_template, stop,
                         progress);
    }

    // Reports a failed run with its message and then returns an empty summary, so the caller's
    // checks still run instead of reading a value that is not there. EXPECT is used since the
    // fatal ASSERT macros work only in functions returning void.
    HinotesRunSummary run_ok(std::uint32_t limit = 100) {
        auto summary = run(limit);
        EXPECT_TRUE(summary.ok()) << (summary ? "" : run_notes_error_message(summary.error()));
        return summary ? *summary : HinotesRunSummary{};
    }

    std::vector<std::string> processed_ids(const HinotesRunSummary& summary) const {
        std::vector<std::string> ids;
        for (const NoteOutcome& outcome : summary.processed) {
            ids.push_back(outcome.note_id);
        }
        return ids;
    }

    // The texts of the run's and the preview's failures, each expected to fail.
    Strings failure_texts() {
        Strings texts;
        const auto run_result = run();
        const auto preview = preview_notes(driver, ledger, 7);
        for (const RunNotesError* error :
             {run_result ? nullptr : &run_result.error(), preview ? nullptr : &preview.error()}) {
            texts.push_back(error ? run_notes_error_message(*error) : "(no failure)");
        }
        return texts;
    }

    // A ledger that cannot be read also answers false here, so a false result alone does not prove
    // that the row is absent.
    bool has_row(const std::string& note_id) {
        auto record = ledger.get_note_record(note_id);
        return record.ok() && record->has_value();
    }
};

TEST(NoteLabelDatetimeKey, TakesOnlyTheRecordersStamp) {
    // The key is the first fifteen characters: eight digits, a hyphen and six digits. Text behind
    // them is cut off, while five digits at the end, an underscore or a letter give no key. The
    // full-width 2 is a digit to a reader but not to this rule, which keeps keys comparable as
    // plain text.
    const struct {
        std::string label;
        std::optional<std::string> key;
    } cases[] = {
        {"20250101-120000 rec.hda", "20250101-120000"},
        {"20250101-120000", "20250101-120000"},
        {"20250101-12000", std::nullopt},
        {"20250101_120000.hda", std::nullopt},
        {"2025010a-120000.hda", std::nullopt},
        {"２0250101-120000.hda", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto key = note_label_datetime_key(c.label);
        EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.key) << c.label;
    }
}

TEST(HinotesRun, WorksOnNotesOldestFirstWithLedgerOnlyNotesAfterListedOnes) {
    HinotesBench bench;
    // Listed out of order on purpose. The two notes stamped 20250101-120000 keep their listed
    // order, and "gone", which has the same stamp but comes from the ledger, follows them. Then
    // comes jan3, and the label without a stamp goes last, which gives jan1, jan1b, gone, jan3,
    // nokey.
    bench.list({"jan3", "20250103-090000 a.hda", "nokey", "meeting.hda", "jan1",
                "20250101-120000 c.hda", "jan1b", "20250101-120000 d.hda"});
    // Unfinished notes HiNotes no longer lists are taken up; finished ones are not.
    seed_note(bench.ledger, "gone", "20250101-120000 e.hda", NoteState::Detected, 5);
    seed_note(bench.ledger, "gone-done", "20241231-000000 f.hda", NoteState::Exported, 5);
    seed_note(bench.ledger, "gone-resummary", "20241231-000000 g.hda", NoteState::RetryPending, 5,
              NoteState::Resummarizing);
    seed_note(bench.ledger, "gone-stopped", "20241231-000000 h.hda", NoteState::Stopped, 5);

    const auto summary = bench.run_ok();
    EXPECT_EQ(bench.processed_ids(summary), (Strings{"jan1", "jan1b", "gone", "jan3", "nokey"}));
    // The skip lists speak of listed notes. The finished and stopped rows seeded above are known
    // to the ledger alone, so they are passed over without a mention.
    EXPECT_TRUE(summary.skipped_already_done.empty());
    EXPECT_TRUE(summary.skipped_stopped.empty());
    EXPECT_EQ(summary.unprocessed_notes, 0u);
    EXPECT_FALSE(summary.stopped);
    // The list gave no label for this note, so the one in the export call must come from its
    // ledger row.
    EXPECT_EQ(std::count(bench.driver.calls.begin(), bench.driver.calls.end(),
                         "export gone 20250101-120000 e.hda"),
              1);
    EXPECT_EQ(read_note(bench.ledger, "gone-done").state, NoteState::Exported);
}

TEST(HinotesRun, LimitCountsOnlyNotesWorkedOn) {
    HinotesBench bench;
    bench.list({"done1", "20250101-000001", "done2", "20250101-000002", "n3", "20250101-000003",
                "n4", "20250101-000004", "n5", "20250101-000005"});
    seed_note(bench.ledger, "done1", "20250101-000001", NoteState::Exported, 5);
    seed_note(bench.ledger, "done2", "20250101-000002", NoteState::Completed, 5);

    const auto summary = bench.run_ok(2);
    // With a limit of 2, the two finished notes are reported as skipped without using it up. It is
    // then spent on n3 and n4, and n5 is the one note left.
    EXPECT_EQ(summary.skipped_already_done, (Strings{"done1", "done2"}));
    EXPECT_EQ(bench.processed_ids(summary), (Strings{"n3", "n4"}));
    EXPECT_EQ(summary.unprocessed_notes, 1u);
    EXPECT_FALSE(summary.stopped);
    // Entered, so that the next run knows its label.
    EXPECT_EQ(read_note(bench.ledger, "n5").state, NoteState::Detected);
}

TEST(HinotesRun, StopBeforeTheFirstNoteWorksOnNothingAndCountsWhatIsLeft) {
    HinotesBench bench;
    bench.list({"new", "20250101-000001", "done", "20250101-000002", "retry", "20250101-000003"});
    seed_note(bench.ledger, "done", "20250101-000002", NoteState::Exported, 5);
    seed_note(bench.ledger, "retry", "20250101-000003", NoteState::RetryPending, 5,
              NoteState::ExportPending);
    bench.stop.requested = true;

    const auto summary = bench.run_ok();
    EXPECT_TRUE(summary.processed.empty());
    EXPECT_TRUE(summary.stopped);
    // The new note and the one waiting to retry are left; the exported one is not work any more.
    // The list was still read, which is how the new note got its ledger row despite the stop.
    EXPECT_EQ(summary.unprocessed_notes, 2u);
    EXPECT_EQ(bench.driver.calls, (Strings{"list"}));
    EXPECT_EQ(read_note(bench.ledger, "new").state, NoteState::Detected);
    // No note was ever shown as current, yet the display is cleared at the end all the same.
    EXPECT_EQ(bench.progress.events, (Strings{"current none"}));
}

TEST(HinotesRun, StopDuringTheLastNoteTheRunTakesIsReported) {
    // The two limits end the run in different ways: with 1 the limit is reached while n2 still
    // waits, and with 100 the list is used up. In both there is no further note before which the
    // stop could be noticed, so it has to be looked at once more after the last one.
    for (const std::uint32_t limit : {1u, 100u}) {
        SCOPED_TRACE(limit);
        HinotesBench bench;
        bench.list({"n1", "20250101-000001", "n2", "20250101-000002"});
        // Asked while the last note this run will take is being exported.
        const std::string last = limit == 1 ? "export n1" : "export n2";
        bench.driver.on_call = [&](const std::string& call) {
            if (call.rfind(last, 0) == 0) {
                bench.stop.requested = true;
            }
        };
        const auto summary = bench.run_ok(limit);
        EXPECT_TRUE(summary.stopped);
        // The note under way when the stop was asked for is still finished and counted as
        // processed.
        EXPECT_EQ(summary.processed.size(), limit == 1 ? 1u : 2u);
        EXPECT_EQ(summary.unprocessed_notes, limit == 1 ? 1u : 0u);
    }
}

TEST(HinotesRun, EmptyListAndNothingLeftInTheLedger) {
    HinotesBench bench;
    // An empty list is no sign of trouble when the ledger holds nothing but finished notes.
    // AnEmptyListWithNotesWaitingIsCheckedFirst covers the other case, in which the run asks the
    // site before going on.
    seed_note(bench.ledger, "done", "x", NoteState::Completed, 5);
    const auto summary = bench.run_ok();
    EXPECT_TRUE(summary.processed.empty());
    EXPECT_TRUE(summary.skipped_already_done.empty());
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.unprocessed_notes, 0u);
    EXPECT_FALSE(summary.aborted_reason.has_value());
}

TEST(HinotesRun, BlankOutputFolderEndsTheRunBeforeAnyNote) {
    // White space alone counts as no folder. The check has to come before the listing, since the
    // listing already enters rows in the ledger: hence neither a driver call nor a row for n1.
    for (const char* root : {"", " \t"}) {
        HinotesBench bench;
        bench.list({"n1", "20250101-000001"});
        bench.output_root = root;
        const auto result = bench.run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, RunNotesError::Kind::OutputRootMissing);
        EXPECT_EQ(run_notes_error_message(result.error()),
                  "出力フォルダが設定されていません。設定で出力フォルダを指定してください");
        EXPECT_TRUE(bench.driver.calls.empty());
        EXPECT_FALSE(bench.has_row("n1"));
    }
}

// The listing opens a row only for a label the ledger can answer for: one ledger row carries it,
// and that note is not done (a done note's file name listed is a new note or one whose summary is
// not synchronised yet).
TEST(HinotesRun, TheListingIsGivenTheIdsOfLabelsOneLedgerRowCarries) {
    HinotesBench bench;
    seed_note(bench.ledger, "old1", "20250101-000001", NoteState::Detected, 5);
    seed_note(bench.ledger, "old2", "20250101-000002", NoteState::Stopped, 5);
    seed_note(bench.ledger, "done", "20250101-000004", NoteState::Completed, 5);
    seed_note(bench.ledger, "twin1", "20250101-000003", NoteState::Completed, 5);
    seed_note(bench.ledger, "twin2", "20250101-000003", NoteState::Detected, 5);
    // The stop keeps the run from working on notes, so the ledger is as seeded when the ids are
    // handed to the listing. Of the five rows, old1 alone qualifies: old2 is stopped, "done" is
    // finished, and the twins share a label, so that label names no single note although one of
    // them still waits.
    bench.stop.requested = true;
    bench.run_ok();
    // A stopped note's label may stand for a note uploaded again: its row is opened.
    EXPECT_EQ(bench.driver.known, (KnownNoteIds{{"20250101-000001", "old1"}}));
}

// A backlog beyond the run's limit is entered in the ledger at once, so that later runs open no
// row of it again; the limit still bounds the notes worked on, oldest first.
TEST(HinotesRun, ABacklogIsListedOnce) {
    HinotesBench bench;
    // Lists the newest first: n10 gets 20250109 and n1 gets 20250100. The last is no real day, but
    // the stamp is checked for digits only, so n1 still sorts as the oldest.
    for (int i = 10; i >= 1; --i) {
        bench.list({"n" + std::to_string(i), "2025010" + std::to_string(i - 1) + "-000000.hda"});
    }
    std::vector<int> openings;
    std::vector<Strings> worked_on;
    for (int run = 0; run < 3; ++run) {
        // Set back before each run, so every entry in openings belongs to one run. The first run
        // opens all ten rows to learn their ids, although it works on two notes. The later runs
        // find the remaining labels in the ledger and open none.
        bench.driver.row_openings = 0;
        const auto summary = bench.run_ok(2);
        openings.push_back(bench.driver.row_openings);
        worked_on.push_back(bench.processed_ids(summary));
        // Once a note's summary is synchronised, HiNotes lists it by its title: no row.
        std::erase_if(bench.driver.listed, [&](const ListedNote& note) {
            return is_done_for_hinotes(read_note(bench.ledger, note.note_id));
        });
    }
    EXPECT_EQ(openings, (std::vector<int>{10, 0, 0}));
    EXPECT_EQ(worked_on, (std::vector<Strings>{{"n1", "n2"}, {"n3", "n4"}, {"n5", "n6"}}));
    EXPECT_EQ(read_note(bench.ledger, "n10").state, NoteState::Detected);
}

// The row is the truth, the ledger a shortcut: a label whose ledger note is done (HiNotes lists
// such a note by its title once synchronised) or stopped is opened, and a new note behind it is
// worked on, once; rows sharing one label each bring their own note.
TEST(HinotesRun, ALabelTheLedgerKnowsNeverHidesANewNote) {
    const std::string label = "20250101-090000-Rec.hda";
    const struct Case {
        const char* name;
        NoteState ledger_state;
        Strings listed_ids;  // the rows HiNotes shows under the label
        Strings exported;    // over two runs
    } cases[] = {
        {"done, uploaded again", NoteState::Completed, {"new"}, {"new"}},
        {"done, still there", NoteState::Completed, {"old"}, {}},
        {"stopped, uploaded again", NoteState::Stopped, {"new"}, {"new"}},
        {"stopped, still there", NoteState::Stopped, {"old"}, {}},
        {"stopped, kept beside the new one", NoteState::Stopped, {"new", "old"}, {"new"}},
        {"waiting, uploaded again beside it", NoteState::Detected, {"old", "new"}, {"old", "new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HinotesBench bench;
        seed_note(bench.ledger, "old", label, c.ledger_state, 5);
        for (const std::string& id : c.listed_ids) {
            bench.list({id, label});
        }
        // The second run is there to show that nothing is exported twice. After the first, the new
        // note is finished as well, so neither row under this label may be used as a shortcut.
        for (int run = 0; run < 2; ++run) {
            bench.run_ok();
        }
        EXPECT_EQ(bench.driver.known.count(label), 0u);
        Strings exported;
        for (const std::string& call : bench.driver.calls) {
            if (call.starts_with("export ")) {
                // Cuts the id out of a call such as "export new 20250101-090000-Rec.hda": it
                // starts behind the seven characters of "export " and ends before the next space.
                exported.push_back(call.substr(7, call.find(' ', 7) - 7));
            }
        }
        EXPECT_EQ(exported, c.exported);
        // In the waiting case the old note is exported along with the new one, so its state is
        // meant to change. In the other cases the old row must stay as it was seeded.
        if (c.ledger_state != NoteState::Detected) {
            EXPECT_EQ(read_note(bench.ledger, "old").state, c.ledger_state);
        }
    }
}

// An export whose download holds no text is the note's own failure at once: nothing is written
// for it, and a later run exports it again.
TEST(HinotesRun, AnEmptyExportIsNoExport) {
    // HiNotes' exports begin with a byte-order mark: one with nothing after it is empty too.
    for (const std::string empty : {"", " \n\t　\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF\r\n \n"}) {
        HinotesBench bench;
        // With the title alone as template, the exported stem becomes the file name, so the files
        // in the folder tell which note wrote them.
        bench.file_template = "{{会議タイトル}}";
        bench.list({"n1", "20250101-000001", "n2", "20250101-000002"});
        bench.driver.note("n1").exported = ExportedNote{empty, "stem"};
        // Already summarised, so n2 needs no generation and its export serves as the good
        // neighbour of the empty one.
        bench.driver.note("n2").phase = NotePhase::Summarized;
        bench.driver.note("n2").exported = ExportedNote{"whole", "other"};

        auto summary = bench.run_ok();
        ASSERT_EQ(summary.processed.size(), 2u);
        EXPECT_EQ(
            summary.processed[0],
            (NoteOutcome{"n1", NoteOutcomeKind::Failed,
                         "エクスポートのダウンロードに失敗しました: エクスポートが空でした"}));
        const NoteRecord n1 = read_note(bench.ledger, "n1");
        EXPECT_EQ(n1.state, NoteState::RetryPending);
        EXPECT_EQ(n1.retry_from, NoteState::ExportPending);
        EXPECT_EQ(n1.attempt_count, 1u);
        EXPECT_FALSE(n1.export_txt_path.has_value());
        // The empty ending matches every entry, so this also shows that no empty file and no
        // temporary one was left behind for n1.
        EXPECT_EQ(testing::entries_ending(bench.output_root, ""), Strings{"other.txt"});

        bench.driver.note("n1").exported = ExportedNote{"whole text", "stem"};
        summary = bench.run_ok();
        EXPECT_EQ(read_note(bench.ledger, "n1").state, NoteState::Exported);
        EXPECT_EQ(testing::slurp(bench.output_root / "stem.txt"), "whole text");
    }
}

// The ledger's id for a label that no longer opens is not retried: the row tells the note HiNotes
// has under that label now, which is worked on; the old row uses no attempt and stops, saying
// why. A note that is still there pays its failure as always.
TEST(HinotesRun, ANoteThatNoLongerOpensGivesWayToTheNoteListedNow) {
    const std::string label = "20250101-090000-Rec.hda";
    // The same error is set for opening and for exporting, because the state decides which comes
    // first: a note waiting for its export goes straight there and never passes the open step.
    // Without the second error that case would export the vanished note with success.
    const AutomationError no_such_note{AutomationError::Kind::UiMismatch, "画面が違います"};
    const struct {
        const char* name;
        NoteState state;
        std::optional<NoteState> retry_from;
        bool uploaded_again;
    } cases[] = {
        {"waiting to retry", NoteState::RetryPending, NoteState::HinotesGenerating, true},
        {"export waiting to retry", NoteState::RetryPending, NoteState::ExportPending, true},
        {"never taken up", NoteState::Detected, std::nullopt, true},
        {"still there", NoteState::RetryPending, NoteState::HinotesGenerating, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HinotesBench bench;
        seed_note(bench.ledger, "old", label, c.state, 5, c.retry_from);
        // Seeding decides the starting count, and a row that waits to retry already carries an
        // attempt. The test therefore compares with the count it reads here instead of a fixed
        // number.
        const std::uint32_t attempts_before = read_note(bench.ledger, "old").attempt_count;
        bench.list({c.uploaded_again ? "new" : "old", label, "other", "20250102-000000.hda"});
        bench.driver.note("old").open_error = no_such_note;
        bench.driver.note("old").export_error = no_such_note;

        // A limit of 1 shows that the vanished row takes no place in it: the old id is given up,
        // and the new note is still worked on in the same run. The note called "other" has a later
        // stamp and waits for the runs below.
        auto summary = bench.run_ok(1);
        const NoteRecord old = read_note(bench.ledger, "old");
        if (!c.uploaded_again) {
            EXPECT_EQ(summary.processed.size(), 1u);
            EXPECT_EQ(summary.processed[0].outcome, NoteOutcomeKind::Failed);
            EXPECT_EQ(old.attempt_count, attempts_before + 1);
            EXPECT_EQ(old.state, NoteState::RetryPending);
            continue;
        }
        ASSERT_EQ(summary.processed.size(), 1u);
        EXPECT_EQ(summary.processed[0],
                  (NoteOutcome{"new", NoteOutcomeKind::Succeeded, bench.output_root.string()}));
        EXPECT_EQ(old.state, NoteState::Stopped);
        EXPECT_EQ(old.attempt_count, attempts_before);
        EXPECT_EQ(old.last_error, std::string(kVanishedNoteMessage));
        EXPECT_EQ(read_note(bench.ledger, "new").state, NoteState::Exported);

        // Later runs export nothing twice and leave the old row alone.
        for (int run = 0; run < 2; ++run) {
            summary = bench.run_ok();
        }
        EXPECT_EQ(bench.processed_ids(summary), Strings{});
        EXPECT_EQ(
            std::count(bench.driver.calls.begin(), bench.driver.calls.end(), "export new " + label),
            1);
        EXPECT_EQ(read_note(bench.ledger, "old"), old);
    }
}

// A stop heard while HiNotes is being listed ends the run as stopped: no note is touched, and
// what is left is what the ledger knows still needs work.
TEST(HinotesRun, AStopWhileListingEndsTheRunStopped) {
    HinotesBench bench;
    seed_note(bench.ledger, "unfinished", "20250101-000001", NoteState::ExportPending, 5);
    seed_note(bench.ledger, "done", "20250101-000002", NoteState::Completed, 5);
    bench.stop.requested = true;
    // A listing that was broken off reports the kind Stopped. The run has to tell it apart from a
    // real listing error: it gives back a summary marked as stopped, where other errors at this
    // point make the run fail.
    bench.driver.list_error = AutomationError{AutomationError::Kind::Stopped, ""};

    const auto summary = bench.run_ok();
    EXPECT_TRUE(summary.stopped);
    EXPECT_TRUE(summary.processed.empty());
    EXPECT_EQ(summary.unprocessed_notes, 1u);
    EXPECT_EQ(bench.driver.calls, Strings{"list"});
    // Seeded with time 5 and still at 5, so the run did not write to this row at all.
    EXPECT_EQ(read_note(bench.ledger, "unfinished").updated_at_ms, 5);
}

// The page goes back to the list only once the exported text is written and recorded, so that a
// crash in between costs no second export.
TEST(HinotesRun, TheExportIsRecordedBeforeThePageGoesBackToTheList) {
    HinotesBench bench;
    bench.list({"n", "20250101-000001"});
    bench.driver.note("n").phase = NotePhase::Summarized;
    std::optional<NoteRecord> at_return;
    // The hook reads the ledger at the moment the driver is asked to go back. The checks further
    // down use this copy, since the row at the end of the run would look the same even if it had
    // been written after the return.
    bench.driver.on_call = [&](const std::string& call) {
        if (call == "return") {
            at_return = read_note(bench.ledger, "n");
        }
    };
    bench.run_ok();
    ASSERT_TRUE(at_return.has_value());
    EXPECT_EQ(at_return->state, NoteState::Exported);
    ASSERT_TRUE(at_return->export_txt_path.has_value());
    EXPECT_EQ(testing::slurp(*at_return->export_txt_path), "exported text");
}

TEST(HinotesRun, ResumesFromEachState) {
    const std::string label = "20250105-100000 rec.hda";
    // The state tells where to start, and the page tells what is still needed. A detected note on
    // an unsummarised page goes through open, start, wait and export. One that was generating is
    // opened and waited for, and if the page already shows its summary, the wait is dropped too.
    // From HinotesGenerated on, the export is called without opening the note first. States beyond
    // the export are finished as far as this run is concerned, including a retry that would resume
    // at resummarizing.
    const struct Case {
        NoteState state;
        std::optional<NoteState> retry_from;
        NotePhase phase;
        Strings calls;   // after "list"
        Strings stages;  // "done" or "stopped" when the note is skipped
    } cases[] = {
        {NoteState::Detected,
         {},
         NotePhase::Unsummarized,
         {"open n", "start n 議事録/日本語/GPT-4o", "wait n", "export n " + label, "return"},
         {"hinotes", "export"}},
        {NoteState::HinotesGenerating,
         {},
         NotePhase::Generating,
         {"open n", "wait n", "export n " + label, "return"},
         {"hinotes", "export"}},
        {NoteState::RetryPending,
         NoteState::HinotesGenerating,
         NotePhase::Summarized,
         {"open n", "export n " + label, "return"},
         {"hinotes", "export"}},
        {NoteState::HinotesGenerated,
         {},
         NotePhase::Summarized,
         {"export n " + label, "return"},
         {"export"}},
        {NoteState::ExportPending,
         {},
         NotePhase::Summarized,
         {"export n " + label, "return"},
         {"export"}},
        {NoteState::RetryPending,
         NoteState::ExportPending,
         NotePhase::Summarized,
         {"export n " + label, "return"},
         {"export"}},
        {NoteState::Exported, {}, NotePhase::Summarized, {}, {"done"}},
        {NoteState::Resummarizing, {}, NotePhase::Summarized, {}, {"done"}},
        {NoteState::Completed, {}, NotePhase::Summarized, {}, {"done"}},
        {NoteState::RetryPending, NoteState::Resummarizing, NotePhase::Summarized, {}, {"done"}},
        {NoteState::Stopped, {}, NotePhase::Summarized, {}, {"stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.state)) + " " +
                     std::string(c.retry_from ? to_text(*c.retry_from) : ""));
        HinotesBench bench;
        bench.list({"n", label});
        seed_note(bench.ledger, "n", label, c.state, 5, c.retry_from);
        bench.driver.note("n").phase = c.phase;
        const NoteRecord before = read_note(bench.ledger, "n");

        const auto summary = bench.run_ok();
        Strings expected_calls{"list"};
        expected_calls.insert(expected_calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(bench.driver.calls, expected_calls);
        const NoteRecord after = read_note(bench.ledger, "n");
        // For skipped notes the single stage entry names the summary list in which the note must
        // appear. The whole row is compared with its earlier copy, so a skip may not touch even
        // the update time.
        if (c.stages.front() == "done" || c.stages.front() == "stopped") {
            EXPECT_EQ(
                c.stages.front() == "done" ? summary.skipped_already_done : summary.skipped_stopped,
                Strings{"n"});
            EXPECT_TRUE(summary.processed.empty());
            EXPECT_EQ(after, before);
            continue;
        }
        // One note gives the label, its stages in order, "processed", and last the cleared
        // display. A note that starts at the export must not show the hinotes stage.
        Strings expected_events{"current " + label};
        for (const std::string& stage : c.stages) {
            expected_events.push_back("stage " + stage);
        }
        expected_events.insert(expected_events.end(), {"processed", "current none"});
        EXPECT_EQ(bench.progress.events, expected_events);
        ASSERT_EQ(summary.processed.size(), 1u);
        EXPECT_EQ(summary.processed[0],
                  (NoteOutcome{"n", NoteOutcomeKind::Succeeded, bench.output_root.string()}));
        EXPECT_EQ(after.state, NoteState::Exported);
        EXPECT_EQ(after.output_dir, bench.output_root.string());
        ASSERT_TRUE(after.export_txt_path.has_value());
        EXPECT_EQ(fs::path(*after.export_txt_path).parent_path(), bench.output_root);
        EXPECT_EQ(testing::slurp(*after.export_txt_path), "exported text");
    }
}

TEST(HinotesRun, ExportTitleRule) {
    const std::string label = "rec label.hda";
    // The trimmed stem of the download wins and replaces the stored title. A blank stem leaves the
    // stored title in use. A title stored as empty differs from none at all: the first gives
    // "untitled", whereas without a title the label names the file. That fallback is not saved, so
    // the title stays absent afterwards.
    const struct Case {
        std::optional<std::string> stored_title;
        std::string file_stem;
        std::string file_name;
        std::optional<std::string> title_afterwards;
    } cases[] = {
        {"HiNotes title", "  Weekly sync\u3000", "Weekly sync.txt", "Weekly sync"},
        {"Stored title", " \t", "Stored title.txt", "Stored title"},
        {"", "", "untitled.txt", ""},
        {std::nullopt, "  ", "rec label.hda.txt", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name);
        HinotesBench bench;
        bench.file_template = "{{会議タイトル}}";
        bench.list({"n", label});
        seed_note(bench.ledger, "n", label, NoteState::ExportPending, 5);
        if (c.stored_title) {
            expect_ok(
                bench.ledger.set_note_column("n", NoteColumn::GeneratedTitle, *c.stored_title, 5));
        }
        bench.driver.note("n").exported.file_stem = c.file_stem;

        bench.run_ok();
        const NoteRecord after = read_note(bench.ledger, "n");
        EXPECT_EQ(after.export_txt_path, (bench.output_root / c.file_name).string());
        EXPECT_EQ(after.generated_title, c.title_afterwards);
    }
}

TEST(HinotesRun, RewritesTheFileAnEarlierRunWroteAndIgnoresTheTemplate) {
    HinotesBench bench;
    bench.list({"n", "20250105-100000 rec.hda"});
    seed_note(bench.ledger, "n", "20250105-100000 rec.hda", NoteState::ExportPending, 5);
    // The recorded path wins over both template and output folder, so an export done again
    // replaces its file instead of adding a second one. The missing parent folder is created again
    // for it, the configured folder is not even made, and output_dir follows the recorded file.
    const fs::path earlier = bench.folder / "moved away" / "earlier.txt";  // folder is gone
    expect_ok(bench.ledger.set_note_column("n", NoteColumn::ExportTxtPath, earlier.string(), 5));

    const auto summary = bench.run_ok();
    ASSERT_EQ(summary.processed.size(), 1u);
    EXPECT_EQ(summary.processed[0].detail, earlier.parent_path().string());
    EXPECT_EQ(testing::slurp(earlier), "exported text");
    EXPECT_FALSE(fs::exists(bench.output_root));
    EXPECT_EQ(read_note(bench.ledger, "n").output_dir, earlier.parent_path().string());
}

TEST(HinotesRun, DriverAndWriteFailuresAreRecordedAndTheRunGoesOn) {
    using Kind = AutomationError::Kind;
    // Each row breaks one step of the first note. The second note then succeeds, which shows that
    // the failure belonged to the first. Opening and starting resume at the generation, exporting
    // and writing at the export, so a retry does not repeat finished work. The message of the
    // write case is only a beginning, because the reason follows it.
    const struct Case {
        std::string step;
        AutomationError error;
        std::string message;
        ErrorCategory category;
        NoteState retry_from;
    } cases[] = {
        {"open",
         {Kind::Timeout, "t"},
         "HiNotesの処理待機がタイムアウトしました: t",
         ErrorCategory::Timeout,
         NoteState::HinotesGenerating},
        {"start",
         {Kind::UiMismatch, "u"},
         "HiNotesの画面構成が想定と異なります: u",
         ErrorCategory::UiMismatch,
         NoteState::HinotesGenerating},
        {"export",
         {Kind::ExportDownload, "d"},
         "エクスポートのダウンロードに失敗しました: d",
         ErrorCategory::Other,
         NoteState::ExportPending},
        {"export",
         {Kind::Other, "o"},
         "HiNotesの操作に失敗しました: o",
         ErrorCategory::Other,
         NoteState::ExportPending},
        {"write",
         {},
         "HiNotesの操作に失敗しました: エクスポートTXTの保存に失敗しました: ",
         ErrorCategory::Other,
         NoteState::ExportPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HinotesBench bench;
        bench.list({"bad", "20250101-000001", "good", "20250101-000002"});
        testing::ScriptedNote& bad = bench.driver.note("bad");
        if (c.step == "open") {
            bad.open_error = c.error;
        } else if (c.step == "start") {
            bad.start_error = c.error;
        } else if (c.step == "export") {
            bad.export_error = c.error;
        } else {
            // A name the file system refuses is this note's own trouble, not the folder's.
            seed_note(bench.ledger, "bad", "20250101-000001", NoteState::ExportPending, 5);
            // A recorded path is used as it stands, so the name of 300 characters reaches the file
            // system uncut, beyond the 255 bytes that common Linux file systems allow. A name made
            // from the template would have been shortened first.
            expect_ok(bench.ledger.set_note_column(
                "bad", NoteColumn::ExportTxtPath,
                (bench.output_root / (std::string(300, 'n') + ".txt")).string(), 5));
        }

        const auto summary = bench.run_ok();
        ASSERT_EQ(summary.processed.size(), 2u);
        EXPECT_EQ(summary.processed[0].outcome, NoteOutcomeKind::Failed);
        // rfind with position 0 is a test for the beginning, which leaves room for the reason
        // behind the message.
        EXPECT_EQ(summary.processed[0].detail.rfind(c.message, 0), 0u)
            << summary.processed[0].detail;
        EXPECT_EQ(summary.processed[1].outcome, NoteOutcomeKind::Succeeded);
        const NoteRecord bad_after = read_note(bench.ledger, "bad");
        EXPECT_EQ(bad_after.state, NoteState::RetryPending);
        EXPECT_EQ(bad_after.retry_from, c.retry_from);
        EXPECT_EQ(bad_after.attempt_count, 1u);
        EXPECT_EQ(bad_after.last_error, summary.processed[0].detail);
        EXPECT_EQ(bad_after.last_error_category, c.category);
        EXPECT_FALSE(summary.aborted_reason.has_value());
    }
}

// A folder that cannot take the text file ends the run at the first note, and neither that nor
// an unreadable Downloads folder uses up the note's attempts: the note waits, however often it
// happens, and is finished once the folder is fine, without a second export.
TEST(HinotesRun, FailuresOutsideTheNoteEndNoAttempt) {
    // Two of the troubles belong to the output folder and end the run; the third lies in the
    // download and lets n2 go on. Where the export itself worked, the fetched text is used again,
    // hence one export over all runs. In the download case there is no text to keep, so the four
    // failing runs and the good one make five exports.
    const struct Case {
        std::string trouble;  // "full", "blocked", "downloads"
        int failing_runs;     // a full disk is simulated once only
        std::string message;
        std::optional<std::string> abort_reason;
        Strings exports_of_n1;  // over the failing runs and the one that succeeds
    } cases[] = {
        {"full",
         1,
         "HiNotesの操作に失敗しました: エクスポートTXTの保存に失敗しました: "
         "ディスクに空きがありません。空き容量を増やしてから、もう一度試してください。",
         "出力フォルダに書き込めないため、以降のノートの処理を中断しました: "
         "ディスクに空きがありません。空き容量を増やしてから、もう一度試してください。",
         {"export n1 20250101-000001"}},
        {"blocked",
         4,
         "HiNotesの操作に失敗しました: エクスポートTXTの保存に失敗しました: " +
             failure_message(FailureKind::Missing),
         "出力フォルダに書き込めないため、以降のノートの処理を中断しました: " +
             failure_message(FailureKind::Missing),
         {"export n1 20250101-000001"}},
        {"downloads", 4,
         "エクスポートのダウンロードに失敗しました: ダウンロードフォルダの走査に失敗しました: x",
         std::nullopt, Strings(5, "export n1 20250101-000001")},  // the export itself failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trouble);
        HinotesBench bench;
        bench.file_template = "{{会議タイトル}}";
        bench.list({"n1", "20250101-000001", "n2", "20250101-000002"});
        // For "full", the name of the temporary file is linked to /dev/full, which on Linux
        // refuses each write as if the disk had no space. This depends on the temporary name being
        // the title with that ending. An older link is removed first, because creating one over an
        // existing entry throws. For "blocked", a plain file takes the place of the folder.
        const auto make_trouble = [&] {
            if (c.trouble == "full") {
                fs::create_directories(bench.output_root);
                fs::remove(bench.output_root / "generated title.vellumtracktmp");
                fs::create_symlink("/dev/full",
                                   bench.output_root / "generated title.vellumtracktmp");
            } else if (c.trouble == "blocked") {
                testing::put(bench.output_root, "a file where the folder should be");
            } else {
                // The error carries a third member set to true. A plain ExportDownload error costs
                // its note an attempt in DriverAndWriteFailuresAreRecordedAndTheRunGoesOn; this
                // one must cost nothing.
                bench.driver.note("n1").export_error =
                    AutomationError{AutomationError::Kind::ExportDownload,
                                    "ダウンロードフォルダの走査に失敗しました: x", true};
            }
        };
        // Four failing runs are one more than the three failures that stop a note, so an attempt
        // wrongly counted would show as a stopped note and not just as a wrong number.
        for (int run = 0; run < c.failing_runs; ++run) {
            make_trouble();
            const auto summary = bench.run_ok();

            // A folder that refuses every file ends the run as no note's failure.
            if (c.abort_reason) {
                EXPECT_EQ(summary.processed, std::vector<NoteOutcome>{});
            } else {
                ASSERT_FALSE(summary.processed.empty());
                EXPECT_EQ(summary.processed[0],
                          (NoteOutcome{"n1", NoteOutcomeKind::Failed, c.message}));
            }
            EXPECT_EQ(read_note(bench.ledger, "n1").last_error, c.message);
            EXPECT_EQ(summary.aborted_reason, c.abort_reason);
            // The note the folder met is unfinished as much as the one after it.
            EXPECT_EQ(summary.unprocessed_notes, c.abort_reason ? 2u : 0u);
            // The run ends at the folder; other troubles let the next note through.
            EXPECT_EQ(read_note(bench.ledger, "n2").state == NoteState::Detected,
                      c.abort_reason.has_value());
            const NoteRecord n1 = read_note(bench.ledger, "n1");
            EXPECT_EQ(n1.state, NoteState::RetryPending);
            EXPECT_EQ(n1.retry_from, NoteState::ExportPending);
            EXPECT_EQ(n1.attempt_count, 0u);
            EXPECT_EQ(n1.last_error, c.message);
            EXPECT_EQ(n1.last_error_category, ErrorCategory::Other);
        }

        // Takes the blocking file away so that the folder can be created. In the other cases the
        // path is a folder and stays.
        if (fs::is_regular_file(bench.output_root)) {
            fs::remove(bench.output_root);
        }
        bench.driver.note("n1").export_error.reset();
        const auto summary = bench.run_ok();
        EXPECT_EQ(summary.processed.front().outcome, NoteOutcomeKind::Succeeded);
        const NoteRecord n1 = read_note(bench.ledger, "n1");
        EXPECT_EQ(n1.state, NoteState::Exported);
        EXPECT_EQ(testing::slurp(*n1.export_txt_path), "exported text");
        EXPECT_EQ(read_note(bench.ledger, "n2").state, NoteState::Exported);
        // Both notes have the same generated title, so the second to be written gets " (2)". The
        // empty ending lists every entry, which shows that no temporary file is left either.
        EXPECT_EQ(testing::entries_ending(bench.output_root, ""),
                  (Strings{"generated title (2).txt", "generated title.txt"}));
        Strings exports;
        std::copy_if(bench.driver.calls.begin(), bench.driver.calls.end(),
                     std::back_inserter(exports),
                     [](const std::string& call) { return call.starts_with("export n1"); });
        EXPECT_EQ(exports, c.exports_of_n1);
    }
}

TEST(HinotesRun, ThirdFailureStopsTheNoteAndLaterRunsSkipIt) {
    HinotesBench bench;
    bench.list({"n", "20250101-000001"});
    // The error stays set, so each run adds one attempt: after two the note still waits to retry,
    // and the third stops it. The next run then lists but does not open it, and does not count it
    // as work left.
    bench.driver.note("n").open_error = AutomationError{AutomationError::Kind::Timeout, "t"};
    bench.run_ok();
    bench.run_ok();
    EXPECT_EQ(read_note(bench.ledger, "n").state, NoteState::RetryPending);
    bench.run_ok();
    EXPECT_EQ(read_note(bench.ledger, "n").state, NoteState::Stopped);

    bench.driver.calls.clear();
    const auto summary = bench.run_ok();
    EXPECT_EQ(summary.skipped_stopped, Strings{"n"});
    EXPECT_EQ(bench.driver.calls, Strings{"list"});
    EXPECT_EQ(summary.unprocessed_notes, 0u);
}

TEST(HinotesRun, NoteListedTwiceIsRetriedOnlyAfterAFailure) {
    for (const bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails);
        HinotesBench bench;
        // The second entry is judged by the state the first one left. After a success it is
        // finished and skipped. After a failure it waits to retry and is worked on again, which
        // gives two outcomes for one note.
        bench.list({"n", "20250101-000001", "n", "20250101-000001"});
        int exports = 0;
        // The hook runs before the driver acts, so an error set here hits the very call that is
        // being reported. The counter goes up on export calls only, as && stops at the first false
        // part. Every call but the first export clears the error, which lets the second try
        // succeed.
        bench.driver.on_call = [&](const std::string& call) {
            if (call.rfind("export", 0) == 0 && ++exports == 1 && first_fails) {
                bench.driver.note("n").export_error =
                    AutomationError{AutomationError::Kind::Other, "x"};
            } else {
                bench.driver.note("n").export_error.reset();
            }
        };
        const auto summary = bench.run_ok();
        EXPECT_EQ(summary.processed.size(), first_fails ? 2u : 1u);
        EXPECT_EQ(summary.skipped_already_done.size(), first_fails ? 0u : 1u);
        EXPECT_EQ(read_note(bench.ledger, "n").state, NoteState::Exported);
    }
}

TEST(HinotesRun, LostSignInEndsTheRun) {
    HinotesBench bench;
    bench.list({"n1", "20250101-000001", "n2", "20250101-000002", "n3", "20250101-000003", "n4",
                "20250101-000004", "n5", "20250101-000005"});
    // Set on the wait, so n2 has been opened before the sign-in is found lost. The retry therefore
    // resumes at the generation.
    bench.driver.note("n2").wait_error = AutomationError{AutomationError::Kind::LoginLost, ""};

    const auto summary = bench.run_ok();
    // n2 met the lost sign-in, which is no failure of its own: only n1 counts.
    ASSERT_EQ(summary.processed.size(), 1u);
    EXPECT_EQ(summary.processed[0].outcome, NoteOutcomeKind::Succeeded);
    EXPECT_EQ(read_note(bench.ledger, "n2").last_error, "HiNotesへのログインが確認できません");
    EXPECT_EQ(summary.aborted_reason,
              "HiNotesへのログインが確認できないため、以降のノートの処理を中断しました");
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.unprocessed_notes, 4u);  // n2, which the lost sign-in met, among them
    // Nothing follows the failed wait: no return to the list, no look at the site and no further
    // note.
    EXPECT_EQ(bench.driver.calls.back(), "wait n2");
    const NoteRecord n2 = read_note(bench.ledger, "n2");
    EXPECT_EQ(n2.last_error_category, ErrorCategory::LoginLost);
    EXPECT_EQ(n2.attempt_count, 0u);  // a lost sign-in is not the note's fault
    EXPECT_EQ(n2.retry_from, NoteState::HinotesGenerating);
    EXPECT_EQ(read_note(bench.ledger, "n3").state, NoteState::Detected);
    EXPECT_EQ(bench.progress.events.back(), "current none");
}

// Who pays for a failed step, over a run of three new notes: a note pays only for a failure shown
// to be its own, by the next note passing the same step or by the control (the note list, then the
// page of a note that opened) answering. A control that fails is an outage: nobody pays, and the
// run ends with what the control met.
TEST(HinotesRun, ANotePaysOnlyForAFailureShownToBeItsOwn) {
    using Kind = AutomationError::Kind;
    const AutomationError timeout{Kind::Timeout, "t"};
    const AutomationError mismatch{Kind::UiMismatch, "u"};
    struct Failure {
        std::string note;
        std::string step;  // "open", "start", "wait", "export"
        AutomationError error;
    };
    // The first failure is set aside rather than charged. In the first row n2 opens, so opening
    // works and n1 pays without any site check. Two failures in a row call for the control: the
    // list is asked, then a note known to open. With three failed openings no such note exists, so
    // the list is asked after the second and again at the end, which makes two checks, and nobody
    // pays. A failure still undecided after the last note is settled by the control in the same
    // way.
    const struct Case {
        const char* name;
        std::vector<Failure> failures;
        std::optional<std::string> site_down;  // what the note list shows instead of the list
        Strings summarized;                    // notes that need no generation
        std::string stop_at;                   // the call at which a stop is asked for
        Strings rows;                          // "<note> <state> <attempts>" after the run
        std::string ends;  // "", "site", "known" (a note known to open fails), "nothing", "login"
        int site_checks;
        std::uint32_t left = 0;                        // unprocessed_notes
        std::string breaks_at{};                       // from this call on, no note's page opens
        std::optional<AutomationError> breaks_with{};  // with this failure, else a time-out
    } cases[] = {
        {"open fails, the next note opens: the first pays",
         {{"n1", "open", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 exported 0", "n3 exported 0"},
         "",
         0},
        {"generation fails, the next note generates: the first pays",
         {{"n1", "wait", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 exported 0", "n3 exported 0"},
         "",
         0},
        {"export fails, the next note exports: the first pays",
         {{"n2", "export", mismatch}},
         std::nullopt,
         {},
         "",
         {"n1 exported 0", "n2 retry_pending 1", "n3 exported 0"},
         "",
         0},
        {"two notes in a row fail to open while the list does not show: outage",
         {{"n1", "open", mismatch}, {"n2", "open", mismatch}},
         "一覧が表示されません",
         {},
         "",
         {"n1 retry_pending 0", "n2 retry_pending 0", "n3 detected 0"},
         "site",
         1,
         3},
        {"two fail to open and none is known to open: the next note that opens makes both pay",
         {{"n1", "open", timeout}, {"n2", "open", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 retry_pending 1", "n3 exported 0"},
         "",
         1},
        {"three fail to open and none is known to open: nobody pays, the run ends",
         {{"n1", "open", timeout}, {"n2", "open", timeout}, {"n3", "open", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 0", "n2 retry_pending 0", "n3 retry_pending 0"},
         "nothing",
         2,
         3},
        {"two in a row while a note opened: the control answers, both pay, the run goes on",
         {{"n1", "wait", timeout}, {"n2", "wait", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 retry_pending 1", "n3 exported 0"},
         "",
         1},
        {"two in a row at different steps: the control answers, both pay",
         {{"n1", "export", timeout}, {"n2", "wait", mismatch}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 retry_pending 1", "n3 exported 0"},
         "",
         1},
        {"three in a row: the control makes two pay, the third is decided at the end",
         {{"n1", "wait", timeout}, {"n2", "wait", timeout}, {"n3", "wait", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 1", "n2 retry_pending 1", "n3 retry_pending 1"},
         "",
         2},
        {"an outage that begins mid-run: the note that opened fails too, nobody pays",
         {},
         std::nullopt,
         {},
         "",
         {"n1 exported 0", "n2 retry_pending 0", "n3 retry_pending 0"},
         "known",
         1,
         2,
         "return"},
        {"the control meets a lost sign-in: it says so, nobody pays",
         {},
         std::nullopt,
         {},
         "",
         {"n1 exported 0", "n2 retry_pending 0", "n3 retry_pending 0"},
         "login",
         1,
         2,
         "return",
         AutomationError{Kind::LoginLost, ""}},
        {"an export set aside, the next note fails to open: outage",
         {{"n1", "export", timeout}, {"n2", "open", timeout}},
         "x",
         {},
         "",
         {"n1 retry_pending 0", "n2 retry_pending 0", "n3 detected 0"},
         "site",
         1,
         3},
        {"the last note's failure while the list shows: it pays",
         {{"n3", "export", timeout}},
         std::nullopt,
         {},
         "",
         {"n1 exported 0", "n2 exported 0", "n3 retry_pending 1"},
         "",
         1},
        {"the last note's failure while the list does not show: nobody pays, the run fails",
         {{"n3", "export", timeout}},
         "一覧が表示されません",
         {},
         "",
         {"n1 exported 0", "n2 exported 0", "n3 retry_pending 0"},
         "site",
         1,
         1},
        {"no later note generates: the control decides at the end",
         {{"n1", "wait", timeout}},
         std::nullopt,
         {"n2", "n3"},
         "",
         {"n1 retry_pending 1", "n2 exported 0", "n3 exported 0"},
         "",
         1},
        {"a lost sign-in after a failure set aside: neither pays",
         {{"n1", "export", timeout}, {"n2", "open", {Kind::LoginLost, ""}}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 0", "n2 retry_pending 0", "n3 detected 0"},
         "login",
         0,
         3},
        {"a site that does not load ends the run at once",
         {{"n1", "wait", {Kind::SiteUnreachable, "x"}}},
         std::nullopt,
         {},
         "",
         {"n1 retry_pending 0", "n2 detected 0", "n3 detected 0"},
         "site",
         0,
         3},
        {"a stop leaves the failure set aside no note's",
         {{"n1", "open", timeout}},
         std::nullopt,
         {},
         "open n1",
         {"n1 retry_pending 0", "n2 detected 0", "n3 detected 0"},
         "",
         0,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HinotesBench bench;
        bench.list({"n1", "20250101-000001", "n2", "20250101-000002", "n3", "20250101-000003"});
        bench.driver.site_down = c.site_down;
        for (const std::string& id : c.summarized) {
            bench.driver.note(id).phase = NotePhase::Summarized;
        }
        for (const Failure& f : c.failures) {
            // The four members have one type, so the conditional expression names the member
            // itself and can be assigned to. A step name that is none of the first three ends up
            // as an export error.
            testing::ScriptedNote& note = bench.driver.note(f.note);
            (f.step == "open"    ? note.open_error
             : f.step == "start" ? note.start_error
             : f.step == "wait"  ? note.wait_error
                                 : note.export_error) = f.error;
        }
        bench.driver.on_call = [&](const std::string& call) {
            // Once asked for, the stop stays on. A case without stop_at or breaks_at holds an
            // empty text there, which matches no call.
            bench.stop.requested = bench.stop.requested || call == c.stop_at;
            if (call == c.breaks_at) {
                // From here on no page opens, not even that of n1, which the run has just
                // exported. That is the page the control turns to when n2 and n3 fail, so an error
                // of its own set for n1 decides what the control reports: a time-out or a lost
                // sign-in.
                for (const char* id : {"n1", "n2", "n3"}) {
                    bench.driver.note(id).open_error = timeout;
                }
                if (c.breaks_with) {
                    bench.driver.note("n1").open_error = c.breaks_with;
                }
            }
        };

        const auto summary = bench.run_ok();
        Strings rows;
        for (const char* id : {"n1", "n2", "n3"}) {
            const NoteRecord row = read_note(bench.ledger, id);
            // Gives texts such as "n1 retry_pending 1", so a mismatch shows note, state and
            // attempts in one line.
            rows.push_back(std::string(id) + " " + std::string(to_text(row.state)) + " " +
                           std::to_string(row.attempt_count));
        }
        EXPECT_EQ(rows, c.rows);
        const std::string reason = summary.aborted_reason.value_or("");
        // Turns the reason into the short word used in the table. A reason that fits none of the
        // known ones is passed on whole, so the comparison fails and shows it.
        const std::string ends = reason.empty()                                    ? ""
                                 : reason.starts_with(kSiteUnreachableAbortPrefix) ? "site"
                                 : reason.starts_with(kKnownNoteFailsAbortPrefix)  ? "known"
                                 : reason.starts_with(kNothingKnownAbortPrefix)    ? "nothing"
                                 : reason == kLoginLostAbortReason                 ? "login"
                                                                                   : reason;
        EXPECT_EQ(ends, c.ends) << reason;
        // Counts the looks at the note list. When a later note already settles the matter, none
        // may be made.
        EXPECT_EQ(std::count(bench.driver.calls.begin(), bench.driver.calls.end(), "site"),
                  c.site_checks);
        // The notes an outage or a stop met are unfinished, and so counted.
        EXPECT_EQ(summary.unprocessed_notes, c.left);
        // The summary's failures are the notes that paid, with what the ledger recorded: a
        // failure that was nobody's is no failure of the run either.
        Strings failed;
        for (const NoteOutcome& outcome : summary.processed) {
            if (outcome.outcome == NoteOutcomeKind::Failed) {
                failed.push_back(outcome.note_id);
                EXPECT_EQ(read_note(bench.ledger, outcome.note_id).last_error, outcome.detail);
            }
        }
        // The rows start without attempts, so any count above zero was charged in this run. The
        // two lists must agree in both directions: no failure reported without a charge, and no
        // charge left out of the summary.
        Strings paid;
        for (const char* id : {"n1", "n2", "n3"}) {
            if (read_note(bench.ledger, id).attempt_count > 0) {
                paid.push_back(id);
            }
        }
        EXPECT_EQ(failed, paid);
    }
}

// Over days of an outage, notes keep their attempts and the site's reason is what they show;
// once HiNotes answers, the note whose own page fails pays, and only then.
TEST(HinotesRun, ASiteThatDoesNotLoadCostsNoNoteOverDays) {
    HinotesBench bench;
    bench.list({"n1", "20250101-000001", "n2", "20250101-000002"});
    // The first run exports n1 and leaves the failure of n2 undecided as the last note, so the
    // site is asked. Being down, it takes the blame. In the three runs after that n2 is the only
    // note, and the outcome is the same each time.
    bench.driver.note("n2").wait_error = AutomationError{AutomationError::Kind::Timeout, "t"};
    bench.driver.site_down = "Could not connect: Connection refused";
    const std::string failure = "HiNotesに接続できません: Could not connect: Connection refused";

    for (int run = 1; run <= 4; ++run) {
        const auto summary = bench.run_ok();
        // n2 neither moved nor failed: the outage is the run's failure, not the note's.
        EXPECT_EQ(std::count_if(summary.processed.begin(), summary.processed.end(),
                                [](const NoteOutcome& outcome) { return outcome.note_id == "n2"; }),
                  0);
        EXPECT_EQ(summary.aborted_reason,
                  "HiNotesに接続できないため、以降のノートの処理を中断しました: Could not "
                  "connect: Connection refused");
        EXPECT_FALSE(summary.stopped);
        const NoteRecord n2 = read_note(bench.ledger, "n2");
        EXPECT_EQ(n2.state, NoteState::RetryPending);
        EXPECT_EQ(n2.retry_from, NoteState::HinotesGenerating);
        EXPECT_EQ(n2.attempt_count, 0u);
        // The row shows what the site answered instead of the note's own time-out, which would
        // point to the wrong cause.
        EXPECT_EQ(n2.last_error, failure);
        EXPECT_EQ(n2.last_error_category, ErrorCategory::Other);
    }

    // The site answers again while n2 still times out, so this failure is its own. The count of 1
    // shows that the four outage runs added nothing, not even afterwards.
    bench.driver.site_down.reset();
    auto summary = bench.run_ok();
    EXPECT_FALSE(summary.aborted_reason.has_value());
    EXPECT_EQ(read_note(bench.ledger, "n2").attempt_count, 1u);

    bench.driver.note("n2").wait_error.reset();
    summary = bench.run_ok();
    // Only n2 appears, because n1 was exported in the first run and is skipped since.
    EXPECT_EQ(
        summary.processed,
        (std::vector<NoteOutcome>{{"n2", NoteOutcomeKind::Succeeded, bench.output_root.string()}}));

    // A lost sign-in needs no look at the site.
    bench.driver.calls.clear();
    bench.list({"n4", "20250101-000004"});
    // A lost sign-in already explains the failure, so asking the site could add nothing. The call
    // log was cleared above, which limits the count to this run.
    bench.driver.note("n4").open_error = AutomationError{AutomationError::Kind::LoginLost, ""};
    EXPECT_EQ(bench.run_ok().aborted_reason,
              "HiNotesへのログインが確認できないため、以降のノートの処理を中断しました");
    EXPECT_EQ(std::count(bench.driver.calls.begin(), bench.driver.calls.end(), "site"), 0);
}

// HiNotes that lists nothing while the ledger holds unfinished notes is asked whether its list
// shows before any of them is worked on.
TEST(HinotesRun, AnEmptyListWithNotesWaitingIsCheckedFirst) {
    for (const bool shows : {true, false}) {
        SCOPED_TRACE(shows);
        HinotesBench bench;
        seed_note(bench.ledger, "w", "20250101-000001 a.hda", NoteState::Detected, 5);
        if (!shows) {
            bench.driver.site_down = "一覧が表示されません";
        }
        // Uses run instead of run_ok because the second round is meant to fail. An empty list may
        // be true or may come from a page that did not load. If the list shows, the waiting note
        // is exported, otherwise the run ends before touching it. The message counts the waiting
        // notes as "at least", since the site may hold more.
        const auto result = bench.run();
        if (shows) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(read_note(bench.ledger, "w").state, NoteState::Exported);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(run_notes_error_message(result.error()),
                  "ノート一覧の取得に失敗しました: HiNotesに接続できません: "
                  "一覧が表示されません（未処理のノート 1件以上）");
        EXPECT_EQ(bench.driver.calls, (Strings{"list", "site"}));
        EXPECT_EQ(read_note(bench.ledger, "w").state, NoteState::Detected);
    }
}

TEST(HinotesRun, LedgerErrorEndsTheRunWithNoFurtherCalls) {
    HinotesBench bench;
    bench.list({"n1", "20250101-000001", "n2", "20250101-000002"});
    bench.driver.note("n1").export_error = AutomationError{AutomationError::Kind::Timeout, "t"};
    // Changes the row behind the run's back while n1 is being exported. The export then times out,
    // and the failure is set aside. Once n2 has exported, n1 is to be marked for a retry, but its
    // row now says exported, and the ledger refuses to go back from there. That refusal ends the
    // run.
    bench.driver.on_call = [&](const std::string& call) {
        if (call == "export n1 20250101-000001") {
            testing::raw_sql(testing::ledger_path(bench.folder),
                             "UPDATE notes SET state = 'exported' WHERE note_id = 'n1'");
        }
    };

    const auto result = bench.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, RunNotesError::Kind::Ledger);
    EXPECT_EQ(run_notes_error_message(result.error()),
              "ノート n1 の状態を exported から retry_pending へ変更できません");
    // n1's failure is its own once n2 has exported.
    EXPECT_EQ(bench.driver.calls.back(), "export n2 20250101-000002");
    // The refused change of n1 comes before the export of n2 is recorded, so n2 keeps the state it
    // had when its export began and is still taken up by a later run.
    EXPECT_EQ(read_note(bench.ledger, "n2").state, NoteState::ExportPending);
}

TEST(HinotesRun, FailedListWritesNothing) {
    // When the listing fails, the site is asked as well. If it is down, its reason replaces the
    // listing error; if it answers, the error of the listing itself is shown. Run and preview must
    // give the same text, and neither may enter a row.
    for (const bool site_down : {false, true}) {
        HinotesBench bench;
        bench.driver.list_error = AutomationError{AutomationError::Kind::UiMismatch, "no list"};
        if (site_down) {
            bench.driver.site_down = "HTTPステータス 503";
        }
        const std::string expected =
            site_down ? "ノート一覧の取得に失敗しました: HiNotesに接続できません: "
                        "HTTPステータス 503"
                      : "ノート一覧の取得に失敗しました: "
                        "HiNotesの画面構成が想定と異なります: no list";
        EXPECT_EQ(bench.failure_texts(), Strings(2, expected));
        auto rows = bench.ledger.list_note_records();
        ASSERT_TRUE(rows.ok());
        EXPECT_TRUE(rows->empty());
    }
}

// A row whose note does not open while listing holds up nobody: the run works on the others,
// names the row, counts it as left over and enters nothing for it, so that the next run opens the
// row again. The preview counts it as work left too.
TEST(HinotesRun, ARowWhoseNoteDoesNotOpenIsLeftForTheNextRunWhileTheOthersAreExported) {
    HinotesBench bench;
    bench.list({"n1", "20250101-000001 a.hda", "n3", "20250101-000003 c.hda"});
    bench.driver.unopened = {"20250101-000002 b.hda"};

    auto summary = bench.run_ok(1);
    EXPECT_EQ(bench.processed_ids(summary), Strings{"n1"});
    EXPECT_EQ(summary.unopened, Strings{"20250101-000002 b.hda"});
    EXPECT_EQ(summary.unprocessed_notes, 2u);  // n3 beyond the limit, and the row
    // The preview has no limit, but comes to the same number here: n3 still waits, and the
    // unopened row counts as one more.
    EXPECT_EQ(*preview_notes(bench.driver, bench.ledger, 7), 2u);

    summary = bench.run_ok();
    EXPECT_EQ(
        summary.processed,
        (std::vector<NoteOutcome>{{"n3", NoteOutcomeKind::Succeeded, bench.output_root.string()}}));
    EXPECT_EQ(summary.skipped_already_done, Strings{"n1"});
    EXPECT_EQ(summary.unopened, Strings{"20250101-000002 b.hda"});
    EXPECT_EQ(summary.unprocessed_notes, 1u);
    EXPECT_FALSE(summary.aborted_reason.has_value());
    // One row each for n1 and n3. The unopened label has no known id, so there is nothing to enter
    // it under.
    EXPECT_EQ(bench.ledger.list_note_records()->size(), 2u);

    // Once its page shows again, the next run takes it up.
    bench.driver.unopened.clear();
    // Added to the two entries from the start, which are both exported by now, so n2 is the only
    // work of this run.
    bench.list({"n2", "20250101-000002 b.hda"});
    summary = bench.run_ok();
    EXPECT_EQ(bench.processed_ids(summary), Strings{"n2"});
    EXPECT_TRUE(summary.unopened.empty());
    EXPECT_EQ(summary.unprocessed_notes, 0u);
}

// A run that could not read the list knows only the ledger's notes that still wait: it counts
// them, and says that HiNotes may hold more.
TEST(HinotesRun, AListNotReadCountsTheLedgersNotesStillWaiting) {
    HinotesBench bench;
    seed_note(bench.ledger, "w1", "20250101-000001 a.hda", NoteState::Detected, 5);
    seed_note(bench.ledger, "w2", "20250101-000002 b.hda", NoteState::RetryPending, 5,
              NoteState::ExportPending);
    seed_note(bench.ledger, "done", "20250101-000003 c.hda", NoteState::Exported, 5);
    seed_note(bench.ledger, "stopped", "20250101-000004 d.hda", NoteState::Stopped, 5);
    bench.driver.list_error = AutomationError{AutomationError::Kind::Timeout, "t"};
    bench.driver.site_down = "HTTPステータス 503";

    // Of the four seeded rows, the detected one and the one waiting for its export still need
    // work, which gives the 2 in the text. Run and preview must agree on it.
    EXPECT_EQ(bench.failure_texts(),
              Strings(2,
                      "ノート一覧の取得に失敗しました: HiNotesに接続できません: HTTPステータス "
                      "503（未処理のノート 2件以上）"));
    // The row was seeded with this one attempt, so a failed listing has not added to it.
    EXPECT_EQ(read_note(bench.ledger, "w2").attempt_count, 1u);
}

TEST(HinotesPreview, RegistersListedNotesAndCountsTheWorkLeft) {
    HinotesBench bench;
    // The count of 3 is made up of new1 and new2, which the listing enters, and "gone", which the
    // ledger alone still knows. The finished and stopped notes do not count, nor does "waiting":
    // its retry would resume at resummarizing, which lies behind the export.
    bench.list({"new1", "a.hda", "new2", "b.hda", "done", "c.hda", "stopped", "d.hda", "waiting",
                "e.hda"});
    seed_note(bench.ledger, "done", "c.hda", NoteState::Completed, 5);
    seed_note(bench.ledger, "stopped", "d.hda", NoteState::Stopped, 5);
    seed_note(bench.ledger, "waiting", "e.hda", NoteState::RetryPending, 5,
              NoteState::Resummarizing);
    seed_note(bench.ledger, "gone", "f.hda", NoteState::HinotesGenerated, 5);

    auto count = preview_notes(bench.driver, bench.ledger, 77);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(bench.driver.calls, Strings{"list"});
    const NoteRecord registered = read_note(bench.ledger, "new1");
    EXPECT_EQ(registered.state, NoteState::Detected);
    // New rows carry the time passed to the preview. The row of "gone" keeps its 5 below, so
    // counting it did not rewrite it.
    EXPECT_EQ(registered.updated_at_ms, 77);
    EXPECT_EQ(read_note(bench.ledger, "gone").updated_at_ms, 5);
}

}  // namespace
}  // namespace vellumtrack::core

// Stand-ins for what the two runs need of the outside world, plus a way to put notes into a
// chosen ledger state through the ledger's own operations.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "test_support.hpp"

namespace vellumtrack::core::testing {

// How the scripted driver answers for one note; every operation succeeds unless told otherwise.
struct ScriptedNote {
    NotePhase phase = NotePhase::Unsummarized;
    std::string title = "detail title";               // open_note_by_id
    std::string generated_title = "generated title";  // wait_generation_complete
    ExportedNote exported{"exported text", ""};
    std::optional<AutomationError> open_error;
    std::optional<AutomationError> start_error;
    std::optional<AutomationError> wait_error;
    std::optional<AutomationError> export_error;
};

// Logs every call as one line ("list", "open n1", "start n1 tmpl/lang/model", "wait n1",
// "export n1 label", "return", "site") and runs `on_call` with that line before answering.
class ScriptedDriver : public HiNotesDriver {
  public:
    std::vector<ListedNote> listed;
    std::vector<std::string> unopened;  // rows of the list whose note does not open
    std::optional<AutomationError> list_error;
    std::optional<std::string> site_down;  // why the site's pages do not load
    std::map<std::string, ScriptedNote> notes;
    std::vector<std::string> calls;
    std::function<void(const std::string& call)> on_call;
    KnownNoteIds known;  // what the last listing was given
    int row_openings = 0;

    ScriptedNote& note(const std::string& note_id) { return notes[note_id]; }

    // As the real listing does: a label that `known_ids` holds and the list shows once takes the
    // id `known_ids` gives it, whatever note HiNotes has behind it now; any other row is opened.
    DriverResult<NoteListing> list_notes(const KnownNoteIds& known_ids,
                                         const StopSignal&) override {
        known = known_ids;
        log("list");
        if (list_error) {
            return err(*list_error);
        }
        std::map<std::string, int> rows_per_label;
        for (const ListedNote& row : listed) {
            ++rows_per_label[row.label];
        }
        std::vector<ListedNote> notes_listed;
        for (const ListedNote& row : listed) {
            if (const auto found = known_ids.find(row.label);
                found != known_ids.end() && rows_per_label[row.label] == 1) {
                notes_listed.push_back({found->second, row.label});
                continue;
            }
            ++row_openings;
            notes_listed.push_back(row);
        }
        return NoteListing{std::move(notes_listed), unopened};
    }
    DriverResult<NoteDetail> open_note_by_id(const std::string& note_id) override {
        log("open " + note_id);
        const ScriptedNote& script = note(note_id);
        if (script.open_error) {
            return err(*script.open_error);
        }
        return NoteDetail{script.title, script.phase};
    }
    Status<AutomationError> start_generation(const std::string& note_id,
                                             const std::string& template_name,
                                             const std::string& language,
                                             const std::string& model) override {
        log("start " + note_id + " " + template_name + "/" + language + "/" + model);
        if (const ScriptedNote& script = note(note_id); script.start_error) {
            return err(*script.start_error);
        }
        return {};
    }
    DriverResult<std::string> wait_generation_complete(const std::string& note_id) override {
        log("wait " + note_id);
        const ScriptedNote& script = note(note_id);
        if (script.wait_error) {
            return err(*script.wait_error);
        }
        return script.generated_title;
    }
    DriverResult<ExportedNote> export_note(const std::string& note_id,
                                           const std::string& label) override {
        log("export " + note_id + " " + label);
        const ScriptedNote& script = note(note_id);
        if (script.export_error) {
            return err(*script.export_error);
        }
        return script.exported;
    }
    void return_to_note_list() override { log("return"); }
    std::optional<std::string> site_problem() override {
        log("site");
        return site_down;
    }

  private:
    void log(const std::string& call) {
        calls.push_back(call);
        if (on_call) {
            on_call(call);
        }
    }
};

// Time stands still unless a test moves it.
class FixedClock : public Clock {
  public:
    std::int64_t now = 1'000'000;
    std::string stamp = "20250105-093000";

    std::int64_t now_ms() override { return now; }
    std::string local_stamp() override { return stamp; }
};

class StopFlag : public StopSignal {
  public:
    bool requested = false;
    bool is_stop_requested() const override { return requested; }
};

// Logs "stage hinotes", "current <label>", "current none", "target <n>", "processed", "waiting"
// and "answered".
class RecordingProgress : public RunProgress {
  public:
    std::vector<std::string> events;

    void set_stage(std::string_view stage) override {
        events.push_back("stage " + std::string(stage));
    }
    void note_processed() override { events.push_back("processed"); }
    void set_current_note(std::optional<std::string> label) override {
        events.push_back("current " + label.value_or("none"));
    }
    void set_target(std::uint32_t notes) override {
        events.push_back("target " + std::to_string(notes));
    }
    void set_waiting(bool waiting) override { events.push_back(waiting ? "waiting" : "answered"); }
};

struct ResummaryCall {
    std::string system_instructions;
    std::string prompt;
    std::string model;
};

// Answers from `answers` in turn, then "summary of <prompt>" for every further call; runs
// `on_call` first. Probes answer from `probe_answers` in turn, then success.
class ScriptedResummaryClient : public ResummaryClient {
  public:
    std::deque<Result<std::string, ResummaryError>> answers;
    std::vector<ResummaryCall> calls;
    std::function<void()> on_call;
    std::deque<Result<ProbeAnswer, ResummaryError>> probe_answers;
    std::vector<std::string> probes;  // the model of each probe

    Result<ProbeAnswer, ResummaryError> probe(const std::string& model) override {
        probes.push_back(model);
        if (probe_answers.empty()) {
            return ProbeAnswer{};
        }
        auto answer = std::move(probe_answers.front());
        probe_answers.pop_front();
        return answer;
    }

    Result<std::string, ResummaryError> resummarize(const std::string& system_instructions,
                                                    const std::string& prompt,
                                                    const std::string& model) override {
        calls.push_back({system_instructions, prompt, model});
        if (on_call) {
            on_call();
        }
        if (answers.empty()) {
            return "summary of " + prompt;
        }
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

inline std::filesystem::path ledger_path(const TempFolder& folder) {
    return folder / "processing-ledger.sqlite3";
}

inline ProcessingLedger open_test_ledger(const TempFolder& folder) {
    auto ledger = open_ledger(ledger_path(folder).string());
    EXPECT_TRUE(ledger.ok()) << (ledger ? "" : ledger_error_message(ledger.error()));
    return std::move(ledger).value();
}

// Changes the ledger file behind the run's back, as another program would.
inline void raw_sql(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

inline void expect_ok(const LedgerStatus& status) {
    EXPECT_TRUE(status.ok()) << (status ? "" : ledger_error_message(status.error()));
}

inline NoteRecord read_note(ProcessingLedger& ledger, const std::string& note_id) {
    auto record = ledger.get_note_record(note_id);
    EXPECT_TRUE(record.ok() && record->has_value()) << "no row for " << note_id;
    return record.ok() && record->has_value() ? **record : NoteRecord{};
}

// Walks a new note through the ledger's own steps into `state`, every step stamped `at_ms`.
// retry_pending needs `retry_from`; stopped comes from three failures in hinotes_generating.
inline void seed_note(ProcessingLedger& ledger, const std::string& note_id,
                      const std::string& label, NoteState state, std::int64_t at_ms,
                      std::optional<NoteState> retry_from = std::nullopt) {
    static constexpr NoteState kPath[] = {NoteState::Detected,         NoteState::HinotesGenerating,
                                          NoteState::HinotesGenerated, NoteState::ExportPending,
                                          NoteState::Exported,         NoteState::Resummarizing,
                                          NoteState::Completed};
    const NoteState walk_to = state == NoteState::RetryPending ? *retry_from
                              : state == NoteState::Stopped    ? NoteState::HinotesGenerating
                                                               : state;
    expect_ok(ledger.upsert_detected(note_id, label, at_ms));
    for (std::size_t i = 1; i < std::size(kPath) && kPath[i - 1] != walk_to; ++i) {
        expect_ok(ledger.advance_state(note_id, kPath[i], at_ms));
    }
    const int failures = state == NoteState::RetryPending ? 1 : state == NoteState::Stopped ? 3 : 0;
    for (int i = 0; i < failures; ++i) {
        if (i > 0) {
            EXPECT_TRUE(ledger.resume_retry(note_id, at_ms).ok());
        }
        EXPECT_TRUE(
            ledger.record_failure(note_id, "earlier failure", ErrorCategory::Timeout, at_ms).ok());
    }
}

}  // namespace vellumtrack::core::testing

// The processing ledger: one SQLite file with a row per HiNotes note and per scheduled run.
// Every state change of a note goes through these operations, which enforce the state machine.
// The ledger reads no clock: writers pass the current time in Unix milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "sqlite_db.hpp"

namespace vellumtrack::core {

enum class NoteState {
    Detected,
    HinotesGenerating,
    HinotesGenerated,
    ExportPending,
    Exported,
    Resummarizing,
    Completed,
    RetryPending,
    Stopped,
};

enum class ErrorCategory { LoginLost, UiMismatch, Timeout, ApiError, Other };

enum class ScheduleRunResult { Completed, Failed, Missed };

// How a run, from the button or the timer, ended.
enum class RunResult { Completed, Stopped, Failed };

// Stored texts ("hinotes_generating", "login_lost", "missed", ...).
std::string_view to_text(NoteState state);
std::string_view to_text(ErrorCategory category);
std::string_view to_text(ScheduleRunResult result);
std::string_view to_text(RunResult result);
std::optional<NoteState> note_state_from_text(std::string_view text);
std::optional<ErrorCategory> error_category_from_text(std::string_view text);
std::optional<ScheduleRunResult> schedule_run_result_from_text(std::string_view text);
std::optional<RunResult> run_result_from_text(std::string_view text);

struct NoteRecord {
    std::string note_id;
    std::string original_file_name;
    std::optional<std::string> generated_title;
    NoteState state = NoteState::Detected;
    std::optional<std::string> output_dir;
    std::optional<std::string> export_txt_path;
    std::optional<std::string> resummary_md_path;
    std::uint32_t attempt_count = 0;
    std::optional<std::string> last_error;
    std::optional<ErrorCategory> last_error_category;
    std::optional<NoteState> retry_from;
    std::int64_t updated_at_ms = 0;

    bool operator==(const NoteRecord&) const = default;
};

struct ScheduleRunRecord {
    std::int64_t scheduled_at_ms = 0;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::int64_t> finished_at_ms;
    ScheduleRunResult result = ScheduleRunResult::Completed;
    std::optional<std::string> detail;

    bool operator==(const ScheduleRunRecord&) const = default;
};

// The last run's end as the dashboard shows it, kept until the next run starts so that a launch
// after a run the user did not watch still tells how it went.
struct LastRunRecord {
    RunResult result = RunResult::Completed;
    std::string line;
    // The line asks the user to look (a warning rather than a success).
    bool attention = false;
    std::int64_t finished_at_ms = 0;

    bool operator==(const LastRunRecord&) const = default;
};

// Whose failure it is. A failure of the note itself uses up one of its attempts (up to
// kNoteAttemptLimit); one that lies elsewhere (a lost sign-in, an output folder that cannot be
// written, a Downloads folder that cannot be read) is recorded all the same but leaves the count
// alone. A note that the site no longer has stops for good without using an attempt: nothing
// could ever open it again.
enum class Blame { Note, Elsewhere, Vanished };

// An output file about to be moved into place: its path (the bytes as the system takes them) and
// its whole content, kept until the written path is recorded, so that a run ended in between
// neither loses nor asks again for what it was writing.
struct PendingOutput {
    std::string path;
    std::string content;

    bool operator==(const PendingOutput&) const = default;
};

// The text columns of a note that may be set one at a time. The runs record them with the state
// change they belong to (record_generated, record_exported, record_completed); set_note_column
// is for putting a row in place by hand, as tests do.
enum class NoteColumn { GeneratedTitle, ExportTxtPath, OutputDir, ResummaryMdPath };

struct LedgerError {
    enum class Kind { Sqlite, NotFound, InvalidTransition };
    Kind kind = Kind::Sqlite;
    std::string sqlite_message;            // Sqlite: the database layer's own text
    int sqlite_code = 0;                   // Sqlite: SQLite's result code; 0 for this layer's own
    std::string note_id;                   // NotFound, InvalidTransition
    NoteState from = NoteState::Detected;  // InvalidTransition
    NoteState to = NoteState::Detected;    // InvalidTransition

    static LedgerError sqlite(std::string message, int code = 0);
    static LedgerError not_found(std::string note_id);
    static LedgerError invalid_transition(std::string note_id, NoteState from, NoteState to);
};

// What the user reads for an Sqlite error, after the ledger's prefix: the failure's kind and what
// to do, or this layer's own (Japanese) text. SQLite's own text is for the log only.
std::string ledger_failure_text(const LedgerError& error);

// Japanese display text of a ledger error.
std::string ledger_error_message(const LedgerError& error);

template <class T>
using LedgerResult = Result<T, LedgerError>;
using LedgerStatus = Status<LedgerError>;

class ProcessingLedger {
  public:
    ProcessingLedger(ProcessingLedger&&) noexcept = default;
    ProcessingLedger& operator=(ProcessingLedger&&) noexcept = default;

    LedgerStatus upsert_detected(std::string_view note_id, std::string_view label,
                                 std::int64_t now_ms);
    LedgerResult<std::optional<NoteRecord>> get_note_record(std::string_view note_id);
    // Newest change first.
    LedgerResult<std::vector<NoteRecord>> list_note_records();
    // The first `limit` rows of list_note_records, read without the rest.
    LedgerResult<std::vector<NoteRecord>> list_recent_note_records(std::uint32_t limit);
    // Notes a re-summarisation run would take up: exported, resummarizing, or waiting to retry
    // the re-summary.
    LedgerResult<std::uint32_t> count_resummarize_eligible();
    LedgerStatus advance_state(std::string_view note_id, NoteState target, std::int64_t now_ms);
    // Answers the note's new state: retry_pending, or stopped at the third failure of the note
    // itself.
    LedgerResult<NoteState> record_failure(std::string_view note_id, std::string_view message,
                                           ErrorCategory category, std::int64_t now_ms,
                                           Blame blame = Blame::Note);
    // Answers the state resumed from retry_pending.
    LedgerResult<NoteState> resume_retry(std::string_view note_id, std::int64_t now_ms);
    // Puts a note in resummarizing back to the record saved before the step.
    LedgerStatus restore_state(const NoteRecord& saved);
    LedgerStatus set_note_column(std::string_view note_id, NoteColumn column,
                                 std::string_view value, std::int64_t now_ms);
    // The title the note goes by from now on.
    LedgerStatus record_title(std::string_view note_id, std::string_view title,
                              std::int64_t now_ms);
    // HiNotes has the note's summary: hinotes_generating to export_pending, with its title.
    LedgerStatus record_generated(std::string_view note_id, std::string_view title,
                                  std::int64_t now_ms);
    // The text file is in place: export_pending to exported, with the file and its folder.
    LedgerStatus record_exported(std::string_view note_id, std::string_view txt_path,
                                 std::string_view output_dir, std::int64_t now_ms);
    // The Markdown file is in place: resummarizing to completed, with its path.
    LedgerStatus record_completed(std::string_view note_id, std::string_view md_path,
                                  std::int64_t now_ms);
    // Neither changes updated_at_ms: the note's place in the lists stays.
    LedgerResult<std::optional<PendingOutput>> pending_output(std::string_view note_id);
    LedgerStatus set_pending_output(std::string_view note_id, const PendingOutput& pending);
    LedgerStatus clear_pending_output(std::string_view note_id);
    // Runs `steps` as one transaction: all of their writes are kept, or none when a step fails.
    // Transactions do not nest.
    LedgerStatus in_transaction(const std::function<LedgerStatus()>& steps);
    // Newest first.
    LedgerResult<std::vector<ScheduleRunRecord>> recent_schedule_runs(std::uint32_t limit);
    LedgerStatus insert_schedule_run(const ScheduleRunRecord& record);
    // None before the first run ends, and from the start of a run to its end.
    LedgerResult<std::optional<LastRunRecord>> last_run();
    LedgerStatus set_last_run(const LastRunRecord& record);
    LedgerStatus clear_last_run();

  private:
    friend LedgerResult<ProcessingLedger> open_ledger(std::string_view path);
    explicit ProcessingLedger(sqlite::Database database);
    // One statement moves the note from `from` to `to` and sets `columns` ("name = ?4, ..."),
    // bound to `values` in order.
    LedgerStatus move_note(std::string_view note_id, NoteState from, NoteState to,
                           std::string_view columns, std::initializer_list<std::string_view> values,
                           std::int64_t now_ms);

    sqlite::Database database_;
};

// Opens or creates the ledger file and brings its schema up to date.
LedgerResult<ProcessingLedger> open_ledger(std::string_view path);

}  // namespace vellumtrack::core

/*
 * Keeps the progress of notes, the history of scheduled runs and the outcome of the last run in an
 * SQLite database. Opening creates or upgrades the schema, after which one ledger object owns the
 * connection its methods share. A call prepares a statement, binds values by position, runs it and
 * turns rows into records through strict column readers; failures come back as ledger errors
 * instead of exceptions. State changes first read the note and check that its stored state permits
 * the move, then write. Enum values are stored as text, so the text tables and the SQL literals
 * have to agree. Callers that need several calls to succeed or fail together wrap them in a
 * transaction.
 */
#include "processing_ledger.hpp"

#include <sqlite3.h>

#include <array>
#include <limits>
#include <utility>

#include "diagnostic_log.hpp"
#include "failure_judge.hpp"
#include "failure_kind.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace {

// The position of a text is the numeric value of its enumerator, so the order here has to follow
// the enum's declaration. These strings are also what the state and retry_from columns hold:
// changing one makes existing rows unreadable, and count_resummarize_eligible repeats some of them
// inside its SQL.
constexpr std::array<std::string_view, 9> kNoteStateTexts = {
    "detected",      "hinotes_generating", "hinotes_generated", "export_pending", "exported",
    "resummarizing", "completed",          "retry_pending",     "stopped",
};
// Ordered like the enum, as above; the texts are stored in last_error_category.
constexpr std::array<std::string_view, 5> kErrorCategoryTexts = {
    "login_lost", "ui_mismatch", "timeout", "api_error", "other",
};
constexpr std::array<std::string_view, 3> kScheduleRunResultTexts = {
    "completed",
    "failed",
    "missed",
};

// Shares "completed" and "failed" with the schedule results but belongs to another enum and the
// last_run table, so the two arrays cannot stand in for each other.
constexpr std::array<std::string_view, 3> kRunResultTexts = {
    "completed",
    "stopped",
    "failed",
};

// Searches the array for an exact, case-sensitive match and casts the index to the enum. With the
// note states, "exported" is found at index 4 and becomes the enumerator with value 4, while
// "Exported" matches nothing and gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> enum_from_text(const std::array<std::string_view, N>& texts,
                                   std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// read-write, create, URI names, no per-connection mutex (0x8046)
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// IF NOT EXISTS leaves an existing table as it is, so adding a column here alone changes new files
// only. A column added later also has to go into kLaterColumns to reach files that already have
// the table.
constexpr std::string_view kCreateNotes =
    "CREATE TABLE IF NOT EXISTS notes (note_id TEXT PRIMARY KEY, original_file_name TEXT NOT NULL, "
    "generated_title TEXT, state TEXT NOT NULL, output_dir TEXT, export_txt_path TEXT, "
    "resummary_md_path TEXT, attempt_count INTEGER NOT NULL DEFAULT 0, last_error TEXT, "
    "last_error_category TEXT, retry_from TEXT, updated_at_ms INTEGER NOT NULL, "
    "first_exported_at_ms INTEGER)";
constexpr std::string_view kCreateScheduleRuns =
    "CREATE TABLE IF NOT EXISTS schedule_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "scheduled_at_ms INTEGER NOT NULL, started_at_ms INTEGER, finished_at_ms INTEGER, "
    "result TEXT NOT NULL, detail TEXT)";
// One row at most; older files gain the table when they are opened.
constexpr std::string_view kCreateLastRun =
    "CREATE TABLE IF NOT EXISTS last_run (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "result TEXT NOT NULL, line TEXT NOT NULL, attention INTEGER NOT NULL, "
    "finished_at_ms INTEGER NOT NULL)";

// The dashboard reads the newest rows and the re-summary count on every visit; with these its
// cost stays the same however long the ledger grows.
constexpr std::string_view kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS notes_by_update ON notes (updated_at_ms)",
    "CREATE INDEX IF NOT EXISTS notes_by_state ON notes (state, retry_from)",
};

// Name and declared type of a column that open_ledger adds to notes with ALTER TABLE.
struct LaterColumn {
    std::string_view name;
    std::string_view type;
};
// Rows that existed before a column was added hold NULL in it, which is why the code reading these
// columns has to accept NULL. The two pending_output columns appear only here, so even a brand new
// file receives them through ALTER TABLE.
constexpr std::array<LaterColumn, 5> kLaterColumns = {{
    {"export_txt_path", "TEXT"},
    {"resummary_md_path", "TEXT"},
    {"first_exported_at_ms", "INTEGER"},
    {"pending_output_path", "BLOB"},
    {"pending_output", "BLOB"},
}};

// read_note fetches these columns by number, 0 for note_id up to 11 for updated_at_ms, so the two
// have to change together. The trailing space lets callers append their FROM clause directly.
constexpr std::string_view kNoteColumns =
    "SELECT note_id, original_file_name, generated_title, state, output_dir, export_txt_path, "
    "resummary_md_path, attempt_count, last_error, last_error_category, retry_from, "
    "updated_at_ms ";

// SQLite's own message goes to the log; the user reads the failure's kind.
LedgerError from_sqlite(sqlite::Error error) {
    // Code 0 means the error carries no SQLite code, and such an error is not logged here. Logging
    // comes before the return because the message is moved out there.
    if (error.code != 0) {
        log_diagnostic("ledger", "SQLite " + std::to_string(error.code) + ": " + error.message);
    }
    return LedgerError::sqlite(std::move(error.message), error.code);
}

// Strict column readers: a stored value of the wrong kind fails the read and names the column.
class RowReader {
  public:
    // Keeps only a reference, so the reader is valid while the statement lives and describes
    // whichever row the statement currently stands on.
    explicit RowReader(const sqlite::Statement& statement) : statement_(statement) {}

    // Checks the storage class first, because SQLite would otherwise convert a number to text
    // silently. The bytes are then checked as UTF-8 and copied, since SQLite's column memory does
    // not outlive the next step.
    LedgerResult<std::string> text(int index) const {
        if (statement_.column_type(index) != sqlite::ColumnType::Text) {
            return bad(index, "文字列ではありません");
        }
        const auto value = statement_.column_text(index);
        if (!is_valid_utf8(value)) {
            return bad(index, "UTF-8の文字列ではありません");
        }
        return std::string(value);
    }

    // NULL becomes an empty optional and succeeds; a non-NULL value still has to pass the strict
    // check in text.
    LedgerResult<std::optional<std::string>> optional_text(int index) const {
        if (statement_.column_type(index) == sqlite::ColumnType::Null) {
            return std::optional<std::string>();
        }
        auto value = text(index);
        if (!value) {
            return err(std::move(value).error());
        }
        return std::optional<std::string>(std::move(value).value());
    }

    LedgerResult<std::int64_t> integer(int index) const {
        if (statement_.column_type(index) != sqlite::ColumnType::Integer) {
            return bad(index, "整数ではありません");
        }
        return statement_.column_int64(index);
    }

    LedgerResult<std::optional<std::int64_t>> optional_integer(int index) const {
        if (statement_.column_type(index) == sqlite::ColumnType::Null) {
            return std::optional<std::int64_t>();
        }
        auto value = integer(index);
        if (!value) {
            return err(std::move(value).error());
        }
        return std::optional<std::int64_t>(*value);
    }

    // Accepts 0 to 4294967295. A stored -1 or 4294967296 fails the read, where a bare cast would
    // wrap to a plausible but wrong count.
    LedgerResult<std::uint32_t> count(int index) const {
        auto value = integer(index);
        if (!value) {
            return err(std::move(value).error());
        }
        if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
            return bad(index, "値が範囲外です");
        }
        return static_cast<std::uint32_t>(*value);
    }

    // NULL, a non-text value and a text the table does not know all end in the same error. A state
    // name written by a program with more states therefore fails the read instead of being mapped
    // to some default.
    template <class Enum>
    LedgerResult<Enum> enumeration(int index,
                                   std::optional<Enum> (*from_text)(std::string_view)) const {
        if (statement_.column_type(index) == sqlite::ColumnType::Text) {
            if (auto value = from_text(statement_.column_text(index))) {
                return *value;
            }
        }
        return bad(index, "不明な値です");
    }

    template <class Enum>
    LedgerResult<std::optional<Enum>> optional_enumeration(
        int index, std::optional<Enum> (*from_text)(std::string_view)) const {
        if (statement_.column_type(index) == sqlite::ColumnType::Null) {
            return std::optional<Enum>();
        }
        auto value = enumeration(index, from_text);
        if (!value) {
            return err(std::move(value).error());
        }
        return std::optional<Enum>(*value);
    }

  private:
    // Builds a failure that has a message but no SQLite code, naming the column so that the
    // damaged value can be located.
    Err<LedgerError> bad(int index, std::string_view reason) const {
        return err(LedgerError::sqlite("列 " + statement_.column_name(index) +
                                       " の値を読み取れません (" + std::string(reason) + ")"));
    }

    const sqlite::Statement& statement_;
};

// Propagates the error of a column read; keeps the row conversion below readable.
#define VT_READ(target, expression)                   \
    auto target##_read = (expression);                \
    if (!target##_read) {                             \
        return err(std::move(target##_read).error()); \
    }                                                 \
    auto target = std::move(target##_read).value()

// Reads the columns in the order of kNoteColumns and returns at the first one that fails. No
// partly filled record leaves this function, and in a list query one unreadable row fails the
// whole list.
LedgerResult<NoteRecord> read_note(const sqlite::Statement& statement) {
    const RowReader row(statement);
    VT_READ(note_id, row.text(0));
    VT_READ(original_file_name, row.text(1));
    VT_READ(generated_title, row.optional_text(2));
    VT_READ(state, row.enumeration(3, &note_state_from_text));
    VT_READ(output_dir, row.optional_text(4));
    VT_READ(export_txt_path, row.optional_text(5));
    VT_READ(resummary_md_path, row.optional_text(6));
    VT_READ(attempt_count, row.count(7));
    VT_READ(last_error, row.optional_text(8));
    VT_READ(last_error_category, row.optional_enumeration(9, &error_category_from_text));
    VT_READ(retry_from, row.optional_enumeration(10, &note_state_from_text));
    VT_READ(updated_at_ms, row.integer(11));
    return NoteRecord{std::move(note_id),
                      std::move(original_file_name),
                      std::move(generated_title),
                      state,
                      std::move(output_dir),
                      std::move(export_txt_path),
                      std::move(resummary_md_path),
                      attempt_count,
                      std::move(last_error),
                      last_error_category,
                      retry_from,
                      updated_at_ms};
}

// The indexes follow the column list in recent_schedule_runs. Start and finish may be NULL, while
// the scheduled time and the result have to be present.
LedgerResult<ScheduleRunRecord> read_schedule_run(const sqlite::Statement& statement) {
    const RowReader row(statement);
    VT_READ(scheduled_at_ms, row.integer(0));
    VT_READ(started_at_ms, row.optional_integer(1));
    VT_READ(finished_at_ms, row.optional_integer(2));
    VT_READ(result, row.enumeration(3, &schedule_run_result_from_text));
    VT_READ(detail, row.optional_text(4));
    return ScheduleRunRecord{scheduled_at_ms, started_at_ms, finished_at_ms, result,
                             std::move(detail)};
}

// The indexes follow the SELECT in last_run.
LedgerResult<LastRunRecord> read_last_run(const sqlite::Statement& statement) {
    const RowReader row(statement);
    VT_READ(result, row.enumeration(0, &run_result_from_text));
    VT_READ(line, row.text(1));
    VT_READ(attention, row.integer(2));
    VT_READ(finished_at_ms, row.integer(3));
    // SQLite has no boolean type, so attention is stored as an integer; set_last_run writes 0 or
    // 1, and here a nonzero value counts as true.
    return LastRunRecord{result, std::move(line), attention != 0, finished_at_ms};
}

#undef VT_READ

// Binds parameters in order from ?1 and stops at the first failure.
class Binder {
  public:
    // Holds a reference to the statement, so a Binder is used up before the statement is moved
    // elsewhere, as prepare_bound does.
    explicit Binder(sqlite::Statement& statement) : statement_(statement) {}

    // Each call consumes the next parameter number and returns the Binder, so the order of the
    // chained calls is the order of ?1, ?2, ?3 in the SQL. Swapping two text calls would still
    // bind without an error and write the values to the wrong columns.
    Binder& text(std::string_view value) { return apply(statement_.bind_text(next(), value)); }
    Binder& integer(std::int64_t value) { return apply(statement_.bind_int64(next(), value)); }
    Binder& optional_text(const std::optional<std::string>& value) {
        return apply(statement_.bind_optional_text(next(), value));
    }
    Binder& optional_integer(std::optional<std::int64_t> value) {
        return apply(statement_.bind_optional_int64(next(), value));
    }
    Binder& null() { return apply(statement_.bind_null(next())); }
    Binder& blob(std::string_view value) { return apply(statement_.bind_blob(next(), value)); }

    LedgerStatus status() const {
        if (failure_) {
            return err(*failure_);
        }
        return {};
    }

  private:
    // Increments before returning because SQLite numbers parameters from 1, whereas result columns
    // start at 0.
    int next() { return ++index_; }
    // Keeps the first failure and ignores later ones. The calls after a failure still advance the
    // index, and status reports the stored error once the chain is done.
    Binder& apply(sqlite::Status status) {
        if (!status && !failure_) {
            failure_ = from_sqlite(std::move(status).error());
        }
        return *this;
    }

    sqlite::Statement& statement_;
    int index_ = 0;
    std::optional<LedgerError> failure_;
};

// Prepares `sql` and lets `bind` fill its parameters.
template <class BindFn>
LedgerResult<sqlite::Statement> prepare_bound(sqlite::Database& database, std::string_view sql,
                                              BindFn&& bind) {
    // The bind callback returns nothing, so binding errors surface only through binder.status,
    // which is checked before the statement is handed out. A caller never receives a half-bound
    // statement.
    auto statement = database.prepare(sql);
    if (!statement) {
        return err(from_sqlite(std::move(statement).error()));
    }
    Binder binder(*statement);
    bind(binder);
    if (auto bound = binder.status(); !bound) {
        return err(std::move(bound).error());
    }
    return std::move(statement).value();
}

// Runs `sql` with its parameters; answers the changed row count.
template <class BindFn>
LedgerResult<int> run_statement(sqlite::Database& database, std::string_view sql, BindFn&& bind) {
    auto statement = prepare_bound(database, sql, std::forward<BindFn>(bind));
    if (!statement) {
        return err(std::move(statement).error());
    }
    // The changed row count is 0 when an UPDATE or DELETE matches nothing. That is a success at
    // this level; callers that need the row to exist test the count or look the note up first.
    auto changed = statement->run();
    if (!changed) {
        return err(from_sqlite(std::move(changed).error()));
    }
    return *changed;
}

// Steps through the result and converts each row with `read` before stepping on, since a row is
// readable only while it is current. An error in stepping or reading discards the rows gathered so
// far, so callers get the complete result or an error. No match gives an empty vector.
template <class Row, class BindFn, class ReadFn>
LedgerResult<std::vector<Row>> query_rows(sqlite::Database& database, std::string_view sql,
                                          BindFn&& bind, ReadFn&& read) {
    auto statement = prepare_bound(database, sql, std::forward<BindFn>(bind));
    if (!statement) {
        return err(std::move(statement).error());
    }
    std::vector<Row> rows;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) {
            return err(from_sqlite(std::move(stepped).error()));
        }
        // A false step result means that no row is left.
        if (!*stepped) {
            return rows;
        }
        auto row = read(*statement);
        if (!row) {
            return err(std::move(row).error());
        }
        rows.push_back(std::move(row).value());
    }
}

// Permits exactly one step along the normal path. Detected to HinotesGenerating is allowed,
// Detected to Exported is not, and staying in the same state is refused too. Completed,
// RetryPending and Stopped have no forward step; a pending retry leaves its state through
// resume_retry.
bool is_forward_step(NoteState from, NoteState to) {
    switch (from) {
        case NoteState::Detected:
            return to == NoteState::HinotesGenerating;
        case NoteState::HinotesGenerating:
            return to == NoteState::HinotesGenerated;
        case NoteState::HinotesGenerated:
            return to == NoteState::ExportPending;
        case NoteState::ExportPending:
            return to == NoteState::Exported;
        case NoteState::Exported:
            return to == NoteState::Resummarizing;
        case NoteState::Resummarizing:
            return to == NoteState::Completed;
        default:
            return false;
    }
}

// Only the states in which work is under way can fail. The accepted state is later stored as
// retry_from, so it also has to be one from which the work can be started again.
bool accepts_failure(NoteState state) {
    return state == NoteState::HinotesGenerating || state == NoteState::ExportPending ||
           state == NoteState::Resummarizing;
}

// The statements share one parameter order, value, time, note id, so set_note_column can bind them
// alike. Whole statements are chosen instead of pasting a column name into the SQL.
std::string_view column_statement(NoteColumn column) {
    switch (column) {
        case NoteColumn::GeneratedTitle:
            return "UPDATE notes SET generated_title = ?1, updated_at_ms = ?2 WHERE note_id = ?3";
        case NoteColumn::ExportTxtPath:
            return "UPDATE notes SET export_txt_path = ?1, updated_at_ms = ?2 WHERE note_id = ?3";
        case NoteColumn::OutputDir:
            return "UPDATE notes SET output_dir = ?1, updated_at_ms = ?2 WHERE note_id = ?3";
        case NoteColumn::ResummaryMdPath:
            // Leaves the switch for the return below, which gives the function a result on each
            // path.
            break;
    }
    return "UPDATE notes SET resummary_md_path = ?1, updated_at_ms = ?2 WHERE note_id = ?3";
}

}  // namespace

// Uses the enum value as an index without a range check, so a new enumerator needs its text in the
// table at the same position. The view refers to static storage and may be kept.
std::string_view to_text(NoteState state) {
    return kNoteStateTexts[static_cast<std::size_t>(state)];
}

std::string_view to_text(ErrorCategory category) {
    return kErrorCategoryTexts[static_cast<std::size_t>(category)];
}

std::string_view to_text(ScheduleRunResult result) {
    return kScheduleRunResultTexts[static_cast<std::size_t>(result)];
}

std::string_view to_text(RunResult result) {
    return kRunResultTexts[static_cast<std::size_t>(result)];
}

std::optional<RunResult> run_result_from_text(std::string_view text) {
    return enum_from_text<RunResult>(kRunResultTexts, text);
}

// Inverse of to_text for note states; also passed by address to the row reader, which treats
// nullopt as an unreadable column.
std::optional<NoteState> note_state_from_text(std::string_view text) {
    return enum_from_text<NoteState>(kNoteStateTexts, text);
}

std::optional<ErrorCategory> error_category_from_text(std::string_view text) {
    return enum_from_text<ErrorCategory>(kErrorCategoryTexts, text);
}

std::optional<ScheduleRunResult> schedule_run_result_from_text(std::string_view text) {
    return enum_from_text<ScheduleRunResult>(kScheduleRunResultTexts, text);
}

LedgerError LedgerError::sqlite(std::string message, int code) {
    LedgerError error;
    error.kind = Kind::Sqlite;
    error.sqlite_message = std::move(message);
    error.sqlite_code = code;
    return error;
}

LedgerError LedgerError::not_found(std::string note_id) {
    LedgerError error;
    error.kind = Kind::NotFound;
    error.note_id = std::move(note_id);
    return error;
}

// Carries both states so that ledger_error_message can name where the note was and where it was
// meant to go.
LedgerError LedgerError::invalid_transition(std::string note_id, NoteState from, NoteState to) {
    LedgerError error;
    error.kind = Kind::InvalidTransition;
    error.note_id = std::move(note_id);
    error.from = from;
    error.to = to;
    return error;
}

// A nonzero code is translated into a message for the user. With code 0 there is nothing to
// translate, so the stored message, such as the one naming an unreadable column, is shown itself.
std::string ledger_failure_text(const LedgerError& error) {
    return error.sqlite_code != 0 ? sqlite_failure_message(error.sqlite_code)
                                  : error.sqlite_message;
}

std::string ledger_error_message(const LedgerError& error) {
    switch (error.kind) {
        case LedgerError::Kind::Sqlite:
            return "処理履歴データベースの操作に失敗しました: " + ledger_failure_text(error);
        case LedgerError::Kind::NotFound:
            return "ノート " + error.note_id + " の処理履歴が見つかりません";
        case LedgerError::Kind::InvalidTransition:
            break;
    }
    return "ノート " + error.note_id + " の状態を " + std::string(to_text(error.from)) + " から " +
           std::string(to_text(error.to)) + " へ変更できません";
}

// The order matters: the tables have to exist before columns and indexes can be added to them.
// Each step can be repeated on an up-to-date file, so this runs in full on each open. Another kind
// of failure ends the opening with an error, and no ledger is returned.
LedgerResult<ProcessingLedger> open_ledger(std::string_view path) {
    auto database = sqlite::Database::open(path, kOpenFlags, kBusyTimeoutMs);
    if (!database) {
        return err(from_sqlite(std::move(database).error()));
    }
    for (const auto sql : {kCreateNotes, kCreateScheduleRuns, kCreateLastRun}) {
        if (auto created = database->execute(sql); !created) {
            return err(from_sqlite(std::move(created).error()));
        }
    }
    // Files written by older versions lack these columns; current files already have them,
    // so "duplicate column name" is the expected answer there.
    for (const auto& column : kLaterColumns) {
        const std::string sql = "ALTER TABLE notes ADD COLUMN " + std::string(column.name) + " " +
                                std::string(column.type);
        if (auto added = database->execute(sql); !added) {
            // SQLite has no IF NOT EXISTS for ADD COLUMN and reports a duplicate with its general
            // error code, so the message text is the only way to tell it from a real failure. The
            // expected case does not pass through from_sqlite and so stays out of the log.
            if (added.error().message.find("duplicate column name") == std::string::npos) {
                return err(from_sqlite(std::move(added).error()));
            }
        }
    }
    for (const auto sql : kCreateIndexes) {
        if (auto created = database->execute(sql); !created) {
            return err(from_sqlite(std::move(created).error()));
        }
    }
    return ProcessingLedger(std::move(database).value());
}

// Takes over the connection. As it is opened without SQLite's own mutex, two threads must not use
// one ledger at the same time.
ProcessingLedger::ProcessingLedger(sqlite::Database database) : database_(std::move(database)) {}

// OR IGNORE makes a repeated detection harmless: if the id exists, its state, label, attempt count
// and update time stay untouched. Only a new id gets a row, in state detected with 0 attempts.
LedgerStatus ProcessingLedger::upsert_detected(std::string_view note_id, std::string_view label,
                                               std::int64_t now_ms) {
    auto ran = run_statement(database_,
                             "INSERT OR IGNORE INTO notes (note_id, original_file_name, state, "
                             "attempt_count, updated_at_ms) VALUES (?1, ?2, ?3, 0, ?4)",
                             [&](Binder& bind) {
                                 bind.text(note_id).text(label).text(to_text(NoteState::Detected));
                                 bind.integer(now_ms);
                             });
    if (!ran) {
        return err(std::move(ran).error());
    }
    return {};
}

// An unknown note is an empty optional, not an error. note_id is the primary key, so there is at
// most one row.
LedgerResult<std::optional<NoteRecord>> ProcessingLedger::get_note_record(
    std::string_view note_id) {
    auto rows = query_rows<NoteRecord>(
        database_, std::string(kNoteColumns) + "FROM notes WHERE note_id = ?1",
        [&](Binder& bind) { bind.text(note_id); }, &read_note);
    if (!rows) {
        return err(std::move(rows).error());
    }
    if (rows->empty()) {
        return std::optional<NoteRecord>();
    }
    return std::optional<NoteRecord>(std::move(rows->front()));
}

LedgerResult<std::vector<NoteRecord>> ProcessingLedger::list_note_records() {
    return query_rows<NoteRecord>(
        database_, std::string(kNoteColumns) + "FROM notes ORDER BY updated_at_ms DESC",
        [](Binder&) {}, &read_note);
}

// The index on updated_at_ms lets SQLite take the newest rows without sorting the table. The limit
// is unsigned, so it cannot turn into a negative LIMIT, which SQLite reads as no limit; 0 gives an
// empty list.
LedgerResult<std::vector<NoteRecord>> ProcessingLedger::list_recent_note_records(
    std::uint32_t limit) {
    return query_rows<NoteRecord>(
        database_, std::string(kNoteColumns) + "FROM notes ORDER BY updated_at_ms DESC LIMIT ?1",
        [&](Binder& bind) { bind.integer(limit); }, &read_note);
}

// Counts exported notes, those in re-summary and those waiting to retry it. A note waiting to
// retry its export is left out, as are completed and stopped ones.
LedgerResult<std::uint32_t> ProcessingLedger::count_resummarize_eligible() {
    auto rows = query_rows<std::uint32_t>(
        database_,
        "SELECT COUNT(*) FROM notes WHERE state IN ('exported', 'resummarizing') OR "
        "(state = 'retry_pending' AND retry_from = 'resummarizing')",
        [](Binder&) {},
        [](const sqlite::Statement& statement) { return RowReader(statement).count(0); });
    if (!rows) {
        return err(std::move(rows).error());
    }
    // COUNT(*) yields one row even for an empty table, so front has an element.
    return rows->front();
}

namespace {

// Reads a note that must exist.
LedgerResult<NoteRecord> existing_note(ProcessingLedger& ledger, std::string_view note_id) {
    auto record = ledger.get_note_record(note_id);
    if (!record) {
        return err(std::move(record).error());
    }
    if (!record->has_value()) {
        return err(LedgerError::not_found(std::string(note_id)));
    }
    return std::move(**record);
}

// Drops the row count, so a statement that matched nothing counts as success. Callers either
// checked the note beforehand or do not mind its absence.
LedgerStatus as_status(LedgerResult<int> ran) {
    if (!ran) {
        return err(std::move(ran).error());
    }
    return {};
}

}  // namespace

// Moves a note one step along the path of is_forward_step, reading the stored state first so that
// a skipped or repeated step is refused. Moves that also store a result go through move_note.
LedgerStatus ProcessingLedger::advance_state(std::string_view note_id, NoteState target,
                                             std::int64_t now_ms) {
    auto current = existing_note(*this, note_id);
    if (!current) {
        return err(std::move(current).error());
    }
    if (!is_forward_step(current->state, target)) {
        return err(LedgerError::invalid_transition(std::string(note_id), current->state, target));
    }
    // COALESCE keeps an export time that is already there: with 1000 stored, exporting again at
    // 5000 leaves 1000, while NULL becomes 5000. ?2 occurs twice in the text but is bound once.
    const std::string_view sql =
        target == NoteState::Exported
            ? "UPDATE notes SET state = ?1, updated_at_ms = ?2, "
              "first_exported_at_ms = COALESCE(first_exported_at_ms, ?2) WHERE note_id = ?3"
            : "UPDATE notes SET state = ?1, updated_at_ms = ?2 WHERE note_id = ?3";
    return as_status(run_statement(database_, sql, [&](Binder& bind) {
        bind.text(to_text(target)).integer(now_ms).text(note_id);
    }));
}

// Moves a working note to RetryPending or Stopped and returns which one, so the caller need not
// read it back. The message and category replace those of an earlier failure.
LedgerResult<NoteState> ProcessingLedger::record_failure(std::string_view note_id,
                                                         std::string_view message,
                                                         ErrorCategory category,
                                                         std::int64_t now_ms, Blame blame) {
    auto current = existing_note(*this, note_id);
    if (!current) {
        return err(std::move(current).error());
    }
    if (!accepts_failure(current->state)) {
        return err(LedgerError::invalid_transition(std::string(note_id), current->state,
                                                   NoteState::RetryPending));
    }
    // Only a failure blamed on the note itself uses up an attempt. No statement here resets the
    // count, so failures in generating, exporting and re-summarizing add up. The sum is 64 bits
    // wide so that adding 1 cannot wrap the 32-bit count.
    const std::int64_t attempts =
        std::int64_t{current->attempt_count} + (blame == Blame::Note ? 1 : 0);
    // A vanished note stops at once, whatever its count. Otherwise reaching the limit is enough: a
    // note one attempt below it stops at its next own failure, while a failure blamed elsewhere
    // leaves it pending.
    const bool stop_for_good =
        blame == Blame::Vanished || attempts >= std::int64_t{kNoteAttemptLimit};
    const NoteState next = stop_for_good ? NoteState::Stopped : NoteState::RetryPending;
    // Remembers the state that failed so that resume_retry can return to it; a stopped note has
    // nothing to resume and gets NULL.
    const std::optional<std::string> retry_from =
        stop_for_good ? std::nullopt : std::optional<std::string>(to_text(current->state));
    auto ran = run_statement(
        database_,
        "UPDATE notes SET state = ?1, attempt_count = ?2, last_error = ?3, "
        "last_error_category = ?4, retry_from = ?5, updated_at_ms = ?6 WHERE note_id = ?7",
        [&](Binder& bind) {
            bind.text(to_text(next)).integer(attempts).text(message).text(to_text(category));
            bind.optional_text(retry_from).integer(now_ms).text(note_id);
        });
    if (!ran) {
        return err(std::move(ran).error());
    }
    return next;
}

// Puts the note back into the state that failed and returns it, so the caller knows which work to
// repeat. An export failure resumes at ExportPending, not at the start. Attempt count and last
// error are kept.
LedgerResult<NoteState> ProcessingLedger::resume_retry(std::string_view note_id,
                                                       std::int64_t now_ms) {
    auto current = existing_note(*this, note_id);
    if (!current) {
        return err(std::move(current).error());
    }
    // Both conditions are needed: a pending note without retry_from gives no state to go back to.
    if (current->state != NoteState::RetryPending || !current->retry_from) {
        return err(LedgerError::invalid_transition(std::string(note_id), current->state,
                                                   NoteState::RetryPending));
    }
    const NoteState resumed = *current->retry_from;
    auto ran = run_statement(
        database_,
        "UPDATE notes SET state = ?1, retry_from = NULL, updated_at_ms = ?2 WHERE note_id = ?3",
        [&](Binder& bind) { bind.text(to_text(resumed)).integer(now_ms).text(note_id); });
    if (!ran) {
        return err(std::move(ran).error());
    }
    return resumed;
}

// Undoes the move into re-summary using a record taken earlier. Only the state, retry_from and the
// update time are put back; paths, title and error fields keep their present values. The saved
// time returns the note to its former place in lists sorted by update.
LedgerStatus ProcessingLedger::restore_state(const NoteRecord& saved) {
    auto current = existing_note(*this, saved.note_id);
    if (!current) {
        return err(std::move(current).error());
    }
    // A note that has since left Resummarizing, for example by completing, is not overwritten with
    // the older state.
    if (current->state != NoteState::Resummarizing) {
        return err(LedgerError::invalid_transition(saved.note_id, current->state, saved.state));
    }
    // resume_retry sets retry_from to NULL, so a note that was pending before needs it written
    // back or it could not be resumed again.
    const std::optional<std::string> retry_from =
        saved.retry_from ? std::optional<std::string>(to_text(*saved.retry_from)) : std::nullopt;
    return as_status(run_statement(
        database_,
        "UPDATE notes SET state = ?1, retry_from = ?2, updated_at_ms = ?3 WHERE note_id = ?4",
        [&](Binder& bind) {
            bind.text(to_text(saved.state)).optional_text(retry_from);
            bind.integer(saved.updated_at_ms).text(saved.note_id);
        }));
}

// Changes one column and the update time whatever the note's state is. It needs no prior read:
// SQLite counts matched rows even if the value stays the same, so a count of 0 can only mean that
// the id is unknown.
LedgerStatus ProcessingLedger::set_note_column(std::string_view note_id, NoteColumn column,
                                               std::string_view value, std::int64_t now_ms) {
    auto changed = run_statement(database_, column_statement(column), [&](Binder& bind) {
        bind.text(value).integer(now_ms).text(note_id);
    });
    if (!changed) {
        return err(std::move(changed).error());
    }
    if (*changed == 0) {
        return err(LedgerError::not_found(std::string(note_id)));
    }
    return {};
}

LedgerStatus ProcessingLedger::record_title(std::string_view note_id, std::string_view title,
                                            std::int64_t now_ms) {
    return set_note_column(note_id, NoteColumn::GeneratedTitle, title, now_ms);
}

// Goes from HinotesGenerating straight to ExportPending, passing over HinotesGenerated, which
// advance_state would require as a separate step.
LedgerStatus ProcessingLedger::record_generated(std::string_view note_id, std::string_view title,
                                                std::int64_t now_ms) {
    return move_note(note_id, NoteState::HinotesGenerating, NoteState::ExportPending,
                     "generated_title = ?4", {title}, now_ms);
}

// txt_path fills ?4 and output_dir ?5, in the order of the list. The first export time follows the
// same keep-the-first rule as in advance_state.
LedgerStatus ProcessingLedger::record_exported(std::string_view note_id, std::string_view txt_path,
                                               std::string_view output_dir, std::int64_t now_ms) {
    return move_note(note_id, NoteState::ExportPending, NoteState::Exported,
                     "export_txt_path = ?4, output_dir = ?5, "
                     "first_exported_at_ms = COALESCE(first_exported_at_ms, ?2)",
                     {txt_path, output_dir}, now_ms);
}

LedgerStatus ProcessingLedger::record_completed(std::string_view note_id, std::string_view md_path,
                                                std::int64_t now_ms) {
    return move_note(note_id, NoteState::Resummarizing, NoteState::Completed,
                     "resummary_md_path = ?4", {md_path}, now_ms);
}

// Writes the new state and its result in one UPDATE, so an interruption cannot leave a note marked
// exported without its path. `columns` becomes part of the SQL text, so it has to be a fixed,
// non-empty fragment from the code; changing data belongs in `values`.
LedgerStatus ProcessingLedger::move_note(std::string_view note_id, NoteState from, NoteState to,
                                         std::string_view columns,
                                         std::initializer_list<std::string_view> values,
                                         std::int64_t now_ms) {
    auto current = existing_note(*this, note_id);
    if (!current) {
        return err(std::move(current).error());
    }
    // Compares with one exact state instead of using is_forward_step, because callers may move
    // further than a single step.
    if (current->state != from) {
        return err(LedgerError::invalid_transition(std::string(note_id), current->state, to));
    }
    const std::string sql = "UPDATE notes SET state = ?1, updated_at_ms = ?2, " +
                            std::string(columns) + " WHERE note_id = ?3";
    return as_status(run_statement(database_, sql, [&](Binder& bind) {
        // These three calls take ?1 to ?3, so the values below start at ?4. The explicit numbers
        // let ?3 stand last in the SQL although it is bound before them.
        bind.text(to_text(to)).integer(now_ms).text(note_id);
        for (std::string_view value : values) {
            bind.text(value);
        }
    }));
}

// Separates an unknown note, which is a NotFound error, from a known note with nothing pending,
// which is an empty optional. Path and content are read as blobs, so they are returned byte for
// byte without the UTF-8 check.
LedgerResult<std::optional<PendingOutput>> ProcessingLedger::pending_output(
    std::string_view note_id) {
    auto rows = query_rows<std::optional<PendingOutput>>(
        database_, "SELECT pending_output_path, pending_output FROM notes WHERE note_id = ?1",
        [&](Binder& bind) { bind.text(note_id); },
        [](const sqlite::Statement& row) -> LedgerResult<std::optional<PendingOutput>> {
            // Both parts are needed to be of use, so one NULL is enough to count as nothing
            // pending.
            if (row.column_type(0) == sqlite::ColumnType::Null ||
                row.column_type(1) == sqlite::ColumnType::Null) {
                return std::optional<PendingOutput>();
            }
            return std::optional<PendingOutput>(
                PendingOutput{std::string(row.column_blob(0)), std::string(row.column_blob(1))});
        });
    if (!rows) {
        return err(std::move(rows).error());
    }
    if (rows->empty()) {
        return err(LedgerError::not_found(std::string(note_id)));
    }
    return std::move(rows->front());
}

// Replaces whatever was pending for the note. updated_at_ms is left alone, so saving output does
// not move the note up in the lists.
LedgerStatus ProcessingLedger::set_pending_output(std::string_view note_id,
                                                  const PendingOutput& pending) {
    auto changed = run_statement(
        database_,
        "UPDATE notes SET pending_output_path = ?1, pending_output = ?2 WHERE note_id = ?3",
        [&](Binder& bind) { bind.blob(pending.path).blob(pending.content).text(note_id); });
    if (!changed) {
        return err(std::move(changed).error());
    }
    if (*changed == 0) {
        return err(LedgerError::not_found(std::string(note_id)));
    }
    return {};
}

// May be repeated, and succeeds for an unknown note as well, since the row count is dropped.
LedgerStatus ProcessingLedger::clear_pending_output(std::string_view note_id) {
    return as_status(run_statement(
        database_,
        "UPDATE notes SET pending_output_path = NULL, pending_output = NULL WHERE note_id = ?1",
        [&](Binder& bind) { bind.text(note_id); }));
}

// Runs `steps` so that its writes through this ledger are kept together or undone together.
// `steps` has to report failure through its status, which is what leads to ROLLBACK. Calls cannot
// be nested: SQLite refuses a second BEGIN on the connection, and the inner call returns that
// error without running its steps.
LedgerStatus ProcessingLedger::in_transaction(const std::function<LedgerStatus()>& steps) {
    // IMMEDIATE takes the write lock at the start, so a state read inside `steps` cannot be
    // changed by another connection before the update that depends on it.
    if (auto begun = database_.execute("BEGIN IMMEDIATE"); !begun) {
        return err(from_sqlite(std::move(begun).error()));
    }
    auto done = steps();
    if (done) {
        if (auto committed = database_.execute("COMMIT"); committed) {
            return {};
        } else {
            // A failed COMMIT can leave the transaction open, so it falls through to ROLLBACK like
            // a failed step. The rollback's own result is ignored, which keeps the original error
            // as the answer.
            done = err(from_sqlite(std::move(committed).error()));
        }
    }
    (void)database_.execute("ROLLBACK");
    return done;
}

// Newest means last inserted: rows are ordered by id, not by scheduled time, so a missed run
// recorded late comes first.
LedgerResult<std::vector<ScheduleRunRecord>> ProcessingLedger::recent_schedule_runs(
    std::uint32_t limit) {
    return query_rows<ScheduleRunRecord>(
        database_,
        "SELECT scheduled_at_ms, started_at_ms, finished_at_ms, result, detail FROM schedule_runs "
        "ORDER BY id DESC LIMIT ?1",
        [&](Binder& bind) { bind.integer(limit); }, &read_schedule_run);
}

// Adds a row on each call without looking for an earlier one with the same scheduled time. The id
// is left to SQLite and grows with each insert, which recent_schedule_runs relies on.
LedgerStatus ProcessingLedger::insert_schedule_run(const ScheduleRunRecord& record) {
    return as_status(run_statement(
        database_,
        "INSERT INTO schedule_runs (scheduled_at_ms, started_at_ms, finished_at_ms, result, "
        "detail) VALUES (?1, ?2, ?3, ?4, ?5)",
        [&](Binder& bind) {
            bind.integer(record.scheduled_at_ms).optional_integer(record.started_at_ms);
            bind.optional_integer(record.finished_at_ms).text(to_text(record.result));
            bind.optional_text(record.detail);
        }));
}

// An empty optional means that no run is recorded, either because none was stored or because
// clear_last_run removed it.
LedgerResult<std::optional<LastRunRecord>> ProcessingLedger::last_run() {
    auto rows = query_rows<LastRunRecord>(
        database_, "SELECT result, line, attention, finished_at_ms FROM last_run WHERE id = 1",
        [](Binder&) {}, &read_last_run);
    if (!rows) {
        return err(std::move(rows).error());
    }
    return rows->empty() ? std::nullopt : std::optional<LastRunRecord>(std::move(rows->front()));
}

// Always writes id 1, so REPLACE swaps the previous record for this one and the table stays at a
// single row, as its CHECK demands.
LedgerStatus ProcessingLedger::set_last_run(const LastRunRecord& record) {
    return as_status(run_statement(
        database_,
        "INSERT OR REPLACE INTO last_run (id, result, line, attention, finished_at_ms) "
        "VALUES (1, ?1, ?2, ?3, ?4)",
        [&](Binder& bind) {
            bind.text(to_text(record.result)).text(record.line);
            bind.integer(record.attention ? 1 : 0).integer(record.finished_at_ms);
        }));
}

// Succeeds on an empty table too; afterwards last_run answers with an empty optional.
LedgerStatus ProcessingLedger::clear_last_run() {
    return as_status(run_statement(database_, "DELETE FROM last_run", [](Binder&) {}));
}

}  // namespace vellumtrack::core

// What the two note runs need of the outside world, as small interfaces the application fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "failure_judge.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"

namespace vellumtrack::core {

struct ListedNote {
    std::string note_id;
    std::string label;  // the recording's file name as the HiNotes list shows it
};

// What a listing read: the notes in list order, and the labels of the rows whose note did not
// open, which this run leaves for the next one.
struct NoteListing {
    std::vector<ListedNote> notes;
    std::vector<std::string> unopened;
};

enum class NotePhase { Unsummarized, Generating, Summarized };

struct NoteDetail {
    std::string title;
    NotePhase phase = NotePhase::Unsummarized;
};

struct ExportedNote {
    std::string text;
    std::string file_stem;  // the downloaded file's name without extension; may be empty
};

struct AutomationError {
    // Stopped: the run's stop was heard while the notes were being listed. SiteUnreachable: the
    // HiNotes site itself does not load, whichever note is asked for. NoteMissing: the note's
    // own page shows no note. WindowClosed: the HiNotes window went away during the run (the
    // user closed it), so no note can be worked on.
    enum class Kind {
        LoginLost,
        UiMismatch,
        Timeout,
        ExportDownload,
        Other,
        Stopped,
        SiteUnreachable,
        NoteMissing,
        WindowClosed
    };
    Kind kind = Kind::Other;
    std::string message;  // empty for LoginLost
    // The fault lies outside the note (the Downloads folder cannot be read): every note would
    // fail alike, so the failure uses up none of the note's attempts.
    bool outside_note = false;
    // The answer is about this note itself (its export came empty): its own failure at once.
    bool about_note = false;
};

// Display text, stored as the note's last_error.
std::string automation_error_message(const AutomationError& error);
ErrorCategory automation_error_category(const AutomationError& error);
// A lost sign-in, a site that cannot be reached, a closed window and failures outside the note
// are not the note's own.
Blame automation_error_blame(const AutomationError& error);

template <class T>
using DriverResult = Result<T, AutomationError>;

class StopSignal {
  public:
    virtual ~StopSignal() = default;
    virtual bool is_stop_requested() const = 0;
};

// Note ids that the ledger answers for, by the label it recorded for them: only labels that
// exactly one ledger row carries.
using KnownNoteIds = std::unordered_map<std::string, std::string>;

// Drives the HiNotes web application. Every operation may block for minutes.
class HiNotesDriver {
  public:
    virtual ~HiNotesDriver() = default;
    // The whole list, in its order. A label that `known` holds and the list shows once takes
    // that note id without its row being opened; a row whose note does not open is left out and
    // named. A stop ends the listing with Kind::Stopped.
    virtual DriverResult<NoteListing> list_notes(const KnownNoteIds& known,
                                                 const StopSignal& stop) = 0;
    virtual DriverResult<NoteDetail> open_note_by_id(const std::string& note_id) = 0;
    virtual Status<AutomationError> start_generation(const std::string& note_id,
                                                     const std::string& template_name,
                                                     const std::string& language,
                                                     const std::string& model) = 0;
    // Answers the note's title once the generation has finished.
    virtual DriverResult<std::string> wait_generation_complete(const std::string& note_id) = 0;
    // Leaves the page on the exported note.
    virtual DriverResult<ExportedNote> export_note(const std::string& note_id,
                                                   const std::string& label) = 0;
    // Once an export's text is recorded: the page goes back to the note list. Never fails.
    virtual void return_to_note_list() {}
    // The question down the path a note's step takes: why HiNotes cannot be used now (its note
    // list page does not load or shows neither the list nor the sign-in form), or none when it
    // can.
    virtual std::optional<std::string> site_problem() { return std::nullopt; }
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Unix epoch milliseconds; 0 for a system time before the epoch.
    virtual std::int64_t now_ms() = 0;
    // Local time as "YYYYMMDD-HHMMSS".
    virtual std::string local_stamp() = 0;
};

// Never fails and never blocks for long: a run calls it while it holds the ledger lock.
class RunProgress {
  public:
    virtual ~RunProgress() = default;
    virtual void set_stage(std::string_view stage) = 0;
    virtual void note_processed() = 0;
    virtual void set_current_note(std::optional<std::string> label) = 0;
    // How many notes this stage works on, once the stage knows.
    virtual void set_target(std::uint32_t notes) { (void)notes; }
    // Whether the stage waits for a service that has gone quiet (service_wait.hpp); the stage
    // names the service.
    virtual void set_waiting(bool waiting) { (void)waiting; }
};

struct ResummaryError {
    enum class Kind { Auth, UsageLimit, Connection, Stopped, Other };
    Kind kind = Kind::Other;
    // Connection and Other: the detail. Auth: what to do, in place of the general advice; may be
    // empty.
    std::string message;
    // What the failure shows of itself: the run, not the engine, decides who pays.
    FailureEvidence evidence = FailureEvidence::Unproven;
};

std::string resummary_error_message(const ResummaryError& error);
// A refused sign-in and a usage limit meet every note alike, whatever else the engine said.
FailureEvidence resummary_error_evidence(const ResummaryError& error);

// What the engine's control found: it answers as the run asks, or it answered only once the
// client changed how it asks (streaming refused), so the notes that failed are asked again.
struct ProbeAnswer {
    bool adapted = false;
};

// A re-summary engine. May block for minutes.
class ResummaryClient {
  public:
    virtual ~ResummaryClient() = default;
    virtual Result<std::string, ResummaryError> resummarize(const std::string& system_instructions,
                                                            const std::string& prompt,
                                                            const std::string& model) = 0;
    // A minimal request down the same path as resummarize (same key, model, base address and
    // streaming), with a short limit: the control asked when two notes in a row failed without
    // proof, or one did and no later note showed whether the engine works.
    virtual Result<ProbeAnswer, ResummaryError> probe(const std::string& model) = 0;
};

enum class NoteOutcomeKind { Succeeded, Failed };

struct NoteOutcome {
    std::string note_id;
    NoteOutcomeKind outcome = NoteOutcomeKind::Succeeded;
    std::string detail;
    // A failure's kind: the run's outcome groups failures by it, since their texts name the note.
    ErrorCategory category = ErrorCategory::Other;

    bool operator==(const NoteOutcome&) const = default;
};

struct HinotesRunSummary {
    std::vector<NoteOutcome> processed;
    std::vector<std::string> skipped_already_done;
    std::vector<std::string> skipped_stopped;
    std::optional<std::string> aborted_reason;
    bool stopped = false;
    std::uint32_t unprocessed_notes = 0;
    // Labels of the listed rows whose note did not open; counted in unprocessed_notes.
    std::vector<std::string> unopened;
};

struct RunNotesError {
    // OutputRootMissing: no output folder was given, so nothing could be written anywhere sane.
    enum class Kind { ListFailed, Ledger, OutputRootMissing };
    Kind kind = Kind::Ledger;
    std::string payload;  // the driver's or the ledger's display text
    // ListFailed: the ledger's notes that still need HiNotes work. A list not read may hold more.
    std::uint32_t ledger_waiting = 0;

    static RunNotesError list_failed(const AutomationError& error);
    static RunNotesError ledger(const LedgerError& error);
};

std::string run_notes_error_message(const RunNotesError& error);

struct ResummarizeRunSummary {
    std::vector<NoteOutcome> processed;
    std::vector<std::string> skipped_missing_output_dir;
    bool stopped = false;
    std::optional<std::string> aborted_reason{};  // set when the output folder could not be written
};

}  // namespace vellumtrack::core

#include "note_run.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "diagnostic_log.hpp"
#include "failure_judge.hpp"
#include "failure_kind.hpp"
#include "note_filename.hpp"
#include "output_file.hpp"
#include "recorded_output.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDatetimeKeyLength = 15;  // "YYYYMMDD-HHMMSS"

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// HiNotes' exports begin with a byte-order mark, so an empty one holds that much.
bool holds_no_text(std::string_view text) {
    constexpr char32_t kByteOrderMark = 0xFEFF;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t code_point = decode_utf8_at(text, at);
        if (code_point != kByteOrderMark && !is_unicode_space(code_point)) {
            return false;
        }
    }
    return true;
}

AutomationError site_unreachable(std::string problem) {
    return AutomationError{AutomationError::Kind::SiteUnreachable, std::move(problem)};
}

bool needs_hinotes_work(const NoteRecord& record) {
    return !is_done_for_hinotes(record) && record.state != NoteState::Stopped;
}

// The row of a note that was registered a moment ago; the lock on the ledger keeps it there.
LedgerResult<NoteRecord> registered_note(ProcessingLedger& ledger, const std::string& note_id) {
    auto record = ledger.get_note_record(note_id);
    if (!record) {
        return err(std::move(record).error());
    }
    if (!record->has_value()) {
        return err(LedgerError::not_found(note_id));
    }
    return std::move(**record);
}

// A list that could not be read says more when the site itself turns out not to load.
AutomationError blame_the_site(HiNotesDriver& driver, AutomationError error) {
    if (error.kind == AutomationError::Kind::LoginLost ||
        error.kind == AutomationError::Kind::Stopped ||
        error.kind == AutomationError::Kind::SiteUnreachable) {
        return error;
    }
    if (auto problem = driver.site_problem()) {
        return site_unreachable(std::move(*problem));
    }
    return error;
}

class NeverStop final : public StopSignal {
  public:
    bool is_stop_requested() const override { return false; }
};

struct Listing {
    // The notes HiNotes lists plus the unfinished ones it no longer does, not yet ordered.
    std::vector<ListedNote> work_list;
    // Each label the list shows once, with the note id it stands for.
    KnownNoteIds shown_once;
    // Those of them whose id the ledger gave without the row being opened.
    std::unordered_set<std::string> answered_by_ledger;
    // Labels of the rows whose note did not open: left to the next run.
    std::vector<std::string> unopened;
    // HiNotes listed no row at all.
    bool list_empty = false;
};

// The list could not be read: its error, with how many of the ledger's notes still wait, since
// whatever HiNotes lists is unknown.
RunNotesError list_failed(HiNotesDriver& driver, ProcessingLedger& ledger, AutomationError error) {
    auto waiting = build_work_list({}, ledger);
    if (!waiting) {
        return RunNotesError::ledger(waiting.error());
    }
    RunNotesError failed = RunNotesError::list_failed(blame_the_site(driver, std::move(error)));
    failed.ledger_waiting = static_cast<std::uint32_t>(waiting->size());
    return failed;
}

// After a stop heard while listing, only the ledger's own notes: the stop, which never resets
// itself, then ends the run before its first note.
Result<Listing, RunNotesError> read_work_list(HiNotesDriver& driver, ProcessingLedger& ledger,
                                              const StopSignal& stop) {
    auto known = known_note_ids(ledger);
    if (!known) {
        return err(RunNotesError::ledger(known.error()));
    }
    auto listed = driver.list_notes(*known, stop);
    if (!listed && listed.error().kind != AutomationError::Kind::Stopped) {
        return err(list_failed(driver, ledger, std::move(listed).error()));
    }
    Listing listing;
    if (listed) {
        listing.list_empty = listed->notes.empty() && listed->unopened.empty();
        listing.unopened = std::move(listed->unopened);
        std::unordered_map<std::string_view, std::size_t> rows_per_label;
        for (const ListedNote& note : listed->notes) {
            ++rows_per_label[note.label];
        }
        for (const ListedNote& note : listed->notes) {
            if (rows_per_label[note.label] != 1) {
                continue;
            }
            listing.shown_once.emplace(note.label, note.note_id);
            if (const auto found = known->find(note.label);
                found != known->end() && found->second == note.note_id) {
                listing.answered_by_ledger.insert(note.label);
            }
        }
    }
    auto work_list =
        build_work_list(listed ? std::move(listed->notes) : std::vector<ListedNote>{}, ledger);
    if (!work_list) {
        return err(RunNotesError::ledger(work_list.error()));
    }
    listing.work_list = std::move(*work_list);
    return listing;
}

// The note id the list shows for `label` now, when it shows that label once: the list is read
// again, and only that label's row is opened.
DriverResult<std::optional<std::string>> note_id_listed_now(HiNotesDriver& driver,
                                                            const KnownNoteIds& shown_once,
                                                            const std::string& label,
                                                            const StopSignal& stop) {
    KnownNoteIds others = shown_once;
    others.erase(label);
    auto listed = driver.list_notes(others, stop);
    if (!listed) {
        return err(std::move(listed).error());
    }
    std::optional<std::string> note_id;
    std::size_t rows = 0;
    for (ListedNote& note : listed->notes) {
        if (note.label == label) {
            note_id = std::move(note.note_id);
            ++rows;
        }
    }
    return rows == 1 ? note_id : std::nullopt;
}

// Asked when a note whose id the ledger gave for its label fails: the id listed under that label
// now, if any.
using NoteIdListedNow = std::function<DriverResult<std::optional<std::string>>()>;

// A note HiNotes has deleted fails like a page that does not match; a failure that is not the
// note's at all says nothing of it.
bool may_have_vanished(const AutomationError& error) {
    return !error.outside_note && error.kind != AutomationError::Kind::LoginLost &&
           error.kind != AutomationError::Kind::Stopped &&
           error.kind != AutomationError::Kind::SiteUnreachable;
}

// Enters a note seen for the first time as detected and answers its row.
Result<NoteRecord, RunNotesError> register_note(ProcessingLedger& ledger, const ListedNote& entry,
                                                std::int64_t now_ms) {
    if (auto registered = ledger.upsert_detected(entry.note_id, entry.label, now_ms); !registered) {
        return err(RunNotesError::ledger(registered.error()));
    }
    auto record = registered_note(ledger, entry.note_id);
    if (!record) {
        return err(RunNotesError::ledger(record.error()));
    }
    return std::move(*record);
}

// A note done for HiNotes or stopped for good is only listed in the summary.
bool skipped(const NoteRecord& record, HinotesRunSummary& summary) {
    if (is_done_for_hinotes(record)) {
        summary.skipped_already_done.push_back(record.note_id);
        return true;
    }
    if (record.state == NoteState::Stopped) {
        summary.skipped_stopped.push_back(record.note_id);
        return true;
    }
    return false;
}

// A step of a note that the driver failed.
struct DriverFailure {
    RunStep step;
    AutomationError error;
};

// What ends a note: a failed step is judged, a failed write of its file is the note's or the
// folder's, a ledger failure ends the run.
using StepError = std::variant<DriverFailure, IoError, LedgerError>;

template <class T>
using StepResult = Result<T, StepError>;

struct NoteWork {
    NoteOutcome outcome;
    std::optional<std::string> abort_reason;  // why no further note is taken up
    // The note no longer opens and HiNotes lists this note under its label instead: no outcome.
    std::optional<std::string> replaced_by;
    // False for a failure that was no note's, an outage's: the note neither moved nor failed, and
    // the run's counts leave it out.
    bool counted = true;
};

// A failure that is not the note's (a lost sign-in, a site that does not load, anything its blame
// puts elsewhere) is HiNotes' as a whole; any other failure of a step could be the note's or the
// site's, which only a comparison tells.
FailureEvidence evidence_of(const AutomationError& error) {
    if (error.about_note) {
        return FailureEvidence::AboutNote;
    }
    if (error.kind == AutomationError::Kind::Stopped ||
        automation_error_blame(error) == Blame::Elsewhere) {
        return FailureEvidence::Service;
    }
    return FailureEvidence::Unproven;
}

std::string abort_reason_of(const AutomationError& cause) {
    switch (cause.kind) {
        case AutomationError::Kind::LoginLost:
            return std::string(kLoginLostAbortReason);
        case AutomationError::Kind::SiteUnreachable:
            return std::string(kSiteUnreachableAbortPrefix) + cause.message;
        case AutomationError::Kind::WindowClosed:
            return std::string(kWindowClosedAbortReason);
        default:
            return std::string(kServiceAbortPrefix) + automation_error_message(cause);
    }
}

// Records a failure of the note as `blame` says and answers its outcome.
LedgerResult<NoteWork> record_failed(ProcessingLedger& ledger, const std::string& note_id,
                                     const AutomationError& error, std::int64_t now_ms,
                                     Blame blame) {
    std::string message = automation_error_message(error);
    if (auto stored = ledger.record_failure(note_id, message, automation_error_category(error),
                                            now_ms, blame);
        !stored) {
        return err(std::move(stored).error());
    }
    return NoteWork{
        {note_id, NoteOutcomeKind::Failed, std::move(message), automation_error_category(error)},
        std::nullopt,
        std::nullopt};
}

// What the control found: HiNotes works down the path the notes failed on (no failure), or the
// failure it met, or nothing it could ask beyond the note list, since no note is known to open.
struct ControlFinding {
    std::optional<AutomationError> failure;
    bool nothing_known = false;
};

// Who pays for the failed steps of one run, by FailureJudge's rule. The outcome of a failure set
// aside is in the summary already; its verdict records it in the ledger and may reword it, or
// takes it out again when the failure was nobody's.
class RunJudge {
  public:
    RunJudge(HiNotesDriver& driver, ProcessingLedger& ledger, Clock& clock,
             std::span<const ListedNote> entries, std::vector<NoteOutcome>& outcomes)
        : driver_(driver), ledger_(ledger), clock_(clock), entries_(entries), outcomes_(outcomes) {}

    // The note's page opened in this run: the control's note from now on.
    void opened(const std::string& note_id) { opened_ = note_id; }

    // A note passed `step`: the notes set aside there failed on their own.
    LedgerStatus passed(RunStep step) {
        return record_all(judge_.passed(step), std::nullopt, Blame::Note);
    }

    // Answers the note's outcome, to be appended to the summary next, and the reason the run
    // ends, if it does.
    LedgerResult<NoteWork> failed(const std::string& note_id, RunStep step,
                                  const AutomationError& error) {
        switch (
            judge_.failed(note_id, step, evidence_of(error), Pending{error, outcomes_.size()})) {
            case Verdict::Undecided:
                return failed_work(note_id, error);
            case Verdict::NotePays:
                return recorded(note_id, error, Blame::Note);
            case Verdict::Outage:
                return outage(note_id, error, abort_reason_of(error));
            case Verdict::Control:
                break;
        }
        auto found = ask_control();
        if (!found) {
            return err(std::move(found).error());
        }
        if (found->nothing_known) {
            // Nothing to compare with yet: the next note's pass decides. A third note failing
            // too leaves no note shown to be at fault, and the run ends charging none.
            if (judge_.set_aside_count() <= 2) {
                return failed_work(note_id, error);
            }
            return settle_with_this(
                note_id, error, Blame::Elsewhere, std::nullopt,
                std::string(kNothingKnownAbortPrefix) + automation_error_message(error));
        }
        if (found->failure) {
            return settle_with_this(note_id, error, Blame::Elsewhere, found->failure,
                                    control_abort_reason(*found->failure));
        }
        return settle_with_this(note_id, error, Blame::Note, std::nullopt, std::nullopt);
    }

    // The run ends at once for a reason outside every note: neither this note nor any set aside
    // pays.
    LedgerResult<NoteWork> outage(const std::string& note_id, const AutomationError& error,
                                  std::string reason) {
        if (auto stored = record_all(judge_.take_set_aside(), error, Blame::Elsewhere); !stored) {
            return err(std::move(stored).error());
        }
        return unfinished_work(note_id, error, std::move(reason));
    }

    // The run ends with failures still set aside: the control decides. Answers why the run ended
    // when HiNotes is out. With no note known to open the note list alone answers, as the one
    // question left down their path: a note that fails alone in every run then still pays.
    LedgerResult<std::optional<std::string>> settle_at_end() {
        if (!judge_.has_set_aside()) {
            return std::optional<std::string>();
        }
        auto found = ask_control();
        if (!found) {
            return err(std::move(found).error());
        }
        if (!found->failure) {
            if (auto stored = record_all(judge_.take_set_aside(), std::nullopt, Blame::Note);
                !stored) {
                return err(std::move(stored).error());
            }
            return std::optional<std::string>();
        }
        if (auto stored = record_all(judge_.take_set_aside(), found->failure, Blame::Elsewhere);
            !stored) {
            return err(std::move(stored).error());
        }
        return std::optional<std::string>(control_abort_reason(*found->failure));
    }

    // A stop asked for leaves nothing to compare with: the failures set aside are no note's.
    LedgerStatus settle_on_stop() {
        return record_all(judge_.take_set_aside(), std::nullopt, Blame::Elsewhere);
    }

    bool holds(const std::string& note_id) const { return judge_.holds(note_id); }

    // The notes whose failure was recorded as no note's: they neither moved nor failed, and a
    // later run works on them.
    const std::vector<std::string>& unfinished() const { return unfinished_; }

  private:
    struct Pending {
        AutomationError error;
        std::size_t outcome_at;
    };
    using SetAside = FailureJudge<Pending>::SetAside;

    // The site named as out is what the failures were; otherwise each keeps its own.
    static AutomationError named_cause(const AutomationError& own, const AutomationError& cause) {
        return cause.kind == AutomationError::Kind::SiteUnreachable ? cause : own;
    }

    // A failure of HiNotes as a whole says so in its own words.
    static std::string control_abort_reason(const AutomationError& found) {
        if (evidence_of(found) == FailureEvidence::Service) {
            return abort_reason_of(found);
        }
        return std::string(kKnownNoteFailsAbortPrefix) + automation_error_message(found);
    }

    // Down the path every note takes: the note list, then the page of a note known to open. At
    // most these two questions.
    LedgerResult<ControlFinding> ask_control() {
        if (auto problem = driver_.site_problem()) {
            return ControlFinding{site_unreachable(std::move(*problem))};
        }
        auto known = note_known_to_open();
        if (!known) {
            return err(std::move(known).error());
        }
        if (!*known) {
            return ControlFinding{std::nullopt, true};
        }
        auto detail = driver_.open_note_by_id(**known);
        if (!detail) {
            return ControlFinding{std::move(detail).error()};
        }
        return ControlFinding{};
    }

    // A note that opened in this run, or else one HiNotes lists that the ledger holds as done.
    LedgerResult<std::optional<std::string>> note_known_to_open() {
        if (opened_) {
            return opened_;
        }
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            auto record = ledger_.get_note_record(entry->note_id);
            if (!record) {
                return err(std::move(record).error());
            }
            if (record->has_value() && is_done_for_hinotes(**record)) {
                return std::optional<std::string>(entry->note_id);
            }
        }
        return std::optional<std::string>();
    }

    // Records every failure set aside, this note's (the last one) among them, as the control
    // showed; answers this note's outcome.
    LedgerResult<NoteWork> settle_with_this(const std::string& note_id,
                                            const AutomationError& error, Blame blame,
                                            const std::optional<AutomationError>& instead,
                                            std::optional<std::string> reason) {
        std::vector<SetAside> asides = judge_.take_set_aside();
        asides.pop_back();
        if (auto stored = record_all(std::move(asides), instead, blame); !stored) {
            return err(std::move(stored).error());
        }
        const AutomationError own = instead ? named_cause(error, *instead) : error;
        if (reason) {
            return unfinished_work(note_id, own, std::move(*reason));
        }
        return recorded(note_id, own, blame);
    }

    LedgerResult<NoteWork> unfinished_work(const std::string& note_id, const AutomationError& error,
                                           std::string reason) {
        auto work = recorded(note_id, error, Blame::Elsewhere);
        if (work) {
            work->abort_reason = std::move(reason);
            work->counted = false;
            unfinished_.push_back(note_id);
        }
        return work;
    }

    NoteWork failed_work(const std::string& note_id, const AutomationError& error) {
        return NoteWork{{note_id, NoteOutcomeKind::Failed, automation_error_message(error),
                         automation_error_category(error)},
                        std::nullopt,
                        std::nullopt};
    }

    LedgerResult<NoteWork> recorded(const std::string& note_id, const AutomationError& error,
                                    Blame blame) {
        return record_failed(ledger_, note_id, error, clock_.now_ms(), blame);
    }

    // Newest first, so that taking an outcome out leaves the places of the older ones.
    LedgerStatus record_all(std::vector<SetAside> asides,
                            const std::optional<AutomationError>& instead, Blame blame) {
        for (auto aside = asides.rbegin(); aside != asides.rend(); ++aside) {
            if (auto stored = record(std::move(*aside), instead, blame); !stored) {
                return stored;
            }
        }
        return {};
    }

    // `instead`: what the outage showed the failure to be, when it tells more than the note's own.
    LedgerStatus record(SetAside aside, const std::optional<AutomationError>& instead,
                        Blame blame) {
        const AutomationError error =
            instead ? named_cause(aside.failure.error, *instead) : aside.failure.error;
        auto work = recorded(aside.note_id, error, blame);
        if (!work) {
            return err(std::move(work).error());
        }
        if (blame == Blame::Elsewhere) {
            unfinished_.push_back(aside.note_id);
        }
        if (aside.failure.outcome_at >= outcomes_.size()) {
            return {};
        }
        const auto at = outcomes_.begin() + static_cast<std::ptrdiff_t>(aside.failure.outcome_at);
        if (blame == Blame::Elsewhere) {
            outcomes_.erase(at);
        } else {
            at->detail = std::move(work->outcome.detail);
            at->category = work->outcome.category;
        }
        return {};
    }

    HiNotesDriver& driver_;
    ProcessingLedger& ledger_;
    Clock& clock_;
    std::span<const ListedNote> entries_;
    std::vector<NoteOutcome>& outcomes_;
    FailureJudge<Pending> judge_;
    std::optional<std::string> opened_;
    std::vector<std::string> unfinished_;
};

// The file's failure: a folder that cannot take it would refuse every later note's file too, and
// the run ends; a name it cannot take is this note's own.
LedgerResult<NoteWork> record_write_failure(RunJudge& judge, ProcessingLedger& ledger,
                                            const std::string& note_id, const IoError& error,
                                            std::int64_t now_ms) {
    const bool folder = is_folder_failure(error);
    log_diagnostic("output", "note_id=" + note_id + ": " + error.message());
    const std::string shown = io_failure_message(error);
    const AutomationError failure{AutomationError::Kind::Other,
                                  "エクスポートTXTの保存に失敗しました: " + shown, folder};
    if (folder) {
        return judge.outage(note_id, failure, std::string(kOutputFolderAbortPrefix) + shown);
    }
    return record_failed(ledger, note_id, failure, now_ms, Blame::Note);
}

class NoteWorker {
  public:
    NoteWorker(HiNotesDriver& driver, ProcessingLedger& ledger, Clock& clock,
               const fs::path& output_root, const HiNotesSummaryConditions& conditions,
               std::string_view file_name_template, RunProgress& progress, RunJudge& judge)
        : driver_(driver),
          ledger_(ledger),
          clock_(clock),
          output_root_(output_root),
          conditions_(conditions),
          file_name_template_(file_name_template),
          progress_(progress),
          judge_(judge) {}

    // Carries one note from the state it was found in to exported. `listed_now`, when given,
    // tells after a failure whether HiNotes has another note under its label by now.
    LedgerResult<NoteWork> work(const ListedNote& note, NoteState state,
                                const NoteIdListedNow& listed_now = {}) {
        progress_.set_current_note(note.label);
        if (state == NoteState::RetryPending) {
            auto resumed = ledger_.resume_retry(note.note_id, clock_.now_ms());
            if (!resumed) {
                return err(std::move(resumed).error());
            }
            state = *resumed;
        }
        auto output_dir = carry(note, state);
        if (output_dir) {
            progress_.note_processed();
            return NoteWork{{note.note_id, NoteOutcomeKind::Succeeded, std::move(*output_dir)},
                            std::nullopt,
                            std::nullopt};
        }
        if (auto* ledger_error = std::get_if<LedgerError>(&output_dir.error())) {
            return err(std::move(*ledger_error));
        }
        if (const auto* write_error = std::get_if<IoError>(&output_dir.error())) {
            return record_write_failure(judge_, ledger_, note.note_id, *write_error,
                                        clock_.now_ms());
        }
        DriverFailure failure = std::get<DriverFailure>(std::move(output_dir).error());
        if (failure.error.outside_note) {
            // The Downloads folder that cannot be read is this machine's, neither the note's nor
            // HiNotes': nobody pays and the run goes on.
            return record_failed(ledger_, note.note_id, failure.error, clock_.now_ms(),
                                 Blame::Elsewhere);
        }
        if (listed_now && may_have_vanished(failure.error)) {
            auto current = listed_now();
            if (current && *current && **current != note.note_id) {
                return record_vanished(note, std::move(**current));
            }
            if (!current && current.error().kind == AutomationError::Kind::LoginLost) {
                failure.error = std::move(current).error();
            }
        }
        return judge_.failed(note.note_id, failure.step, failure.error);
    }

  private:
    // Its failure was no fault of the note, and no later run could open it.
    LedgerResult<NoteWork> record_vanished(const ListedNote& note, std::string listed_id) {
        if (auto recorded =
                ledger_.record_failure(note.note_id, kVanishedNoteMessage, ErrorCategory::Other,
                                       clock_.now_ms(), Blame::Vanished);
            !recorded) {
            return err(std::move(recorded).error());
        }
        NoteWork work;
        work.replaced_by = std::move(listed_id);
        return work;
    }

    // Answers the folder that received the text file.
    StepResult<std::string> carry(const ListedNote& note, NoteState state) {
        switch (state) {
            case NoteState::Detected:
                progress_.set_stage("hinotes");
                if (auto moved = advance(note, NoteState::HinotesGenerating); !moved) {
                    return err(std::move(moved).error());
                }
                return generate_and_export(note);
            case NoteState::HinotesGenerating:
                progress_.set_stage("hinotes");
                return generate_and_export(note);
            case NoteState::HinotesGenerated:
                if (auto moved = advance(note, NoteState::ExportPending); !moved) {
                    return err(std::move(moved).error());
                }
                return export_and_write(note);
            case NoteState::ExportPending:
                return export_and_write(note);
            default:
                // Only a row edited by hand resumes into any other state.
                return err(
                    LedgerError::invalid_transition(note.note_id, state, NoteState::ExportPending));
        }
    }

    LedgerStatus advance(const ListedNote& note, NoteState target) {
        return ledger_.advance_state(note.note_id, target, clock_.now_ms());
    }

    StepResult<std::string> generate_and_export(const ListedNote& note) {
        auto detail = driver_.open_note_by_id(note.note_id);
        if (!detail) {
            return err(DriverFailure{RunStep::OpenNote, std::move(detail).error()});
        }
        judge_.opened(note.note_id);
        if (auto judged = judge_.passed(RunStep::OpenNote); !judged) {
            return err(std::move(judged).error());
        }
        std::string title;
        if (detail->phase == NotePhase::Summarized) {
            title = std::move(detail->title);
        } else {
            if (detail->phase == NotePhase::Unsummarized) {
                if (auto started =
                        driver_.start_generation(note.note_id, conditions_.template_name,
                                                 conditions_.language, conditions_.model);
                    !started) {
                    return err(DriverFailure{RunStep::Generate, std::move(started).error()});
                }
            }
            auto finished = driver_.wait_generation_complete(note.note_id);
            if (!finished) {
                return err(DriverFailure{RunStep::Generate, std::move(finished).error()});
            }
            if (auto judged = judge_.passed(RunStep::Generate); !judged) {
                return err(std::move(judged).error());
            }
            title = std::move(*finished);
        }
        if (auto stored = ledger_.record_generated(note.note_id, title, clock_.now_ms()); !stored) {
            return err(std::move(stored).error());
        }
        return export_and_write(note);
    }

    // A text that an earlier run exported but could not see written is not exported again.
    StepResult<std::string> export_and_write(const ListedNote& note) {
        progress_.set_stage("export");
        auto recorded = recorded_output_content(ledger_, note.note_id, "txt");
        if (!recorded) {
            return err(std::move(recorded).error());
        }
        if (recorded->has_value()) {
            return write_text(note, std::move(**recorded), std::nullopt);
        }
        auto exported = driver_.export_note(note.note_id, note.label);
        if (!exported) {
            return err(DriverFailure{RunStep::Export, std::move(exported).error()});
        }
        // A download that holds no text is no export: nothing is written, and a later run
        // exports the note again.
        if (holds_no_text(exported->text)) {
            AutomationError empty{AutomationError::Kind::ExportDownload,
                                  std::string(kEmptyExportText)};
            empty.about_note = true;
            driver_.return_to_note_list();
            return err(DriverFailure{RunStep::Export, std::move(empty)});
        }
        if (auto judged = judge_.passed(RunStep::Export); !judged) {
            return err(std::move(judged).error());
        }
        // The text is in the ledger before the page moves on: a crash meanwhile exports nothing
        // again.
        auto written = write_text(note, std::move(exported->text), exported->file_stem);
        driver_.return_to_note_list();
        return written;
    }

    // `file_stem`: the stem of a fresh export's file, absent for a text recorded before.
    StepResult<std::string> write_text(const ListedNote& note, std::string text,
                                       std::optional<std::string_view> file_stem) {
        auto record = registered_note(ledger_, note.note_id);
        if (!record) {
            return err(std::move(record).error());
        }
        std::string title = record->generated_title.value_or(note.label);
        if (file_stem) {
            auto chosen = choose_title(note, *record, *file_stem);
            if (!chosen) {
                return err(std::move(chosen).error());
            }
            title = std::move(*chosen);
        }

        std::string output_dir;
        auto written = write_recorded_output(
            ledger_, note.note_id, place_of_text(note, *record, title), text,
            [&](const fs::path& path) -> LedgerStatus {
                const fs::path folder = path.has_parent_path() ? path.parent_path() : output_root_;
                output_dir = utf8_lossy(folder.native());
                return ledger_.record_exported(note.note_id, utf8_lossy(path.native()), output_dir,
                                               clock_.now_ms());
            });
        if (!written) {
            return std::visit([](auto&& error) -> StepResult<std::string> { return err(error); },
                              std::move(written).error());
        }
        return output_dir;
    }

    // The downloaded file's stem wins over the title HiNotes showed during generation.
    LedgerResult<std::string> choose_title(const ListedNote& note, const NoteRecord& record,
                                           std::string_view file_stem) {
        const std::string_view stem = trim_unicode(file_stem);
        if (!stem.empty()) {
            if (auto stored = ledger_.record_title(note.note_id, stem, clock_.now_ms()); !stored) {
                return err(std::move(stored).error());
            }
            return std::string(stem);
        }
        return record.generated_title.value_or(note.label);
    }

    // A file an earlier run wrote is replaced in place; otherwise a new one is named.
    OutputPlace place_of_text(const ListedNote& note, const NoteRecord& record,
                              const std::string& title) {
        OutputPlace place;
        if (record.export_txt_path) {
            place.recorded = fs::path(*record.export_txt_path);
        }
        place.folder = output_root_;
        place.stem = render_file_name(
            file_name_template_, build_file_name_values(clock_.local_stamp(), note.label, title));
        place.extension = "txt";
        return place;
    }

    HiNotesDriver& driver_;
    ProcessingLedger& ledger_;
    Clock& clock_;
    const fs::path& output_root_;
    const HiNotesSummaryConditions& conditions_;
    std::string_view file_name_template_;
    RunProgress& progress_;
    RunJudge& judge_;
};

}  // namespace

std::string unopened_rows_text(std::span<const std::string> labels) {
    constexpr std::size_t kNamed = 3;
    if (labels.empty()) {
        return {};
    }
    std::string text = "詳細画面を開けなかったノート " + std::to_string(labels.size()) +
                       "件は次回の実行で再試行します: ";
    for (std::size_t i = 0; i < labels.size() && i < kNamed; ++i) {
        text += (i > 0 ? "、「" : "「") + labels[i] + "」";
    }
    if (labels.size() > kNamed) {
        text += "ほか" + std::to_string(labels.size() - kNamed) + "件";
    }
    return text;
}

bool is_done_for_hinotes(const NoteRecord& record) {
    switch (record.state) {
        case NoteState::Exported:
        case NoteState::Resummarizing:
        case NoteState::Completed:
            return true;
        case NoteState::RetryPending:
            return record.retry_from == NoteState::Resummarizing;
        default:
            return false;
    }
}

std::optional<std::string_view> note_label_datetime_key(std::string_view label) {
    if (label.size() < kDatetimeKeyLength) {
        return std::nullopt;
    }
    const std::string_view key = label.substr(0, kDatetimeKeyLength);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const bool fits = i == 8 ? key[i] == '-' : is_ascii_digit(key[i]);
        if (!fits) {
            return std::nullopt;
        }
    }
    return key;
}

LedgerResult<KnownNoteIds> known_note_ids(ProcessingLedger& ledger) {
    auto records = ledger.list_note_records();
    if (!records) {
        return err(std::move(records).error());
    }
    KnownNoteIds known;
    // HiNotes lists a note by its title once its summary is synchronised: a file name whose note
    // is done is a recording uploaded again, or a note not synchronised yet. Its row tells which.
    std::unordered_set<std::string> unanswerable;
    // A note stopped for good may have been deleted and its recording uploaded again: the row
    // tells which note its label stands for now.
    for (NoteRecord& record : *records) {
        if (!known.emplace(record.original_file_name, record.note_id).second ||
            is_done_for_hinotes(record) || record.state == NoteState::Stopped) {
            unanswerable.insert(std::move(record.original_file_name));
        }
    }
    for (const std::string& label : unanswerable) {
        known.erase(label);
    }
    return known;
}

LedgerResult<std::vector<ListedNote>> build_work_list(std::vector<ListedNote> listed,
                                                      ProcessingLedger& ledger) {
    std::unordered_set<std::string> listed_ids;
    for (const ListedNote& note : listed) {
        listed_ids.insert(note.note_id);
    }
    auto records = ledger.list_note_records();
    if (!records) {
        return err(std::move(records).error());
    }
    for (NoteRecord& record : *records) {
        if (!listed_ids.contains(record.note_id) && needs_hinotes_work(record)) {
            listed.push_back({std::move(record.note_id), std::move(record.original_file_name)});
        }
    }
    return listed;
}

void order_work_list(std::vector<ListedNote>& work_list) {
    std::stable_sort(work_list.begin(), work_list.end(),
                     [](const ListedNote& a, const ListedNote& b) {
                         const auto key_a = note_label_datetime_key(a.label);
                         const auto key_b = note_label_datetime_key(b.label);
                         if (key_a && key_b) {
                             return *key_a < *key_b;
                         }
                         return key_a.has_value() && !key_b.has_value();
                     });
}

LedgerResult<std::uint32_t> count_unprocessed(std::span<const ListedNote> entries,
                                              ProcessingLedger& ledger) {
    std::uint32_t count = 0;
    for (const ListedNote& entry : entries) {
        auto record = ledger.get_note_record(entry.note_id);
        if (!record) {
            return err(std::move(record).error());
        }
        if (!record->has_value() || needs_hinotes_work(**record)) {
            ++count;
        }
    }
    return count;
}

Result<HinotesRunSummary, RunNotesError> run_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   Clock& clock, const fs::path& output_root,
                                                   const HiNotesSummaryConditions& conditions,
                                                   std::uint32_t limit,
                                                   std::string_view file_name_template,
                                                   const StopSignal& stop, RunProgress& progress) {
    // An empty folder would put the files into whatever folder the process runs in.
    if (is_blank(output_root.native())) {
        return err(RunNotesError{RunNotesError::Kind::OutputRootMissing, {}});
    }
    auto listing = read_work_list(driver, ledger, stop);
    if (!listing) {
        return err(std::move(listing).error());
    }
    // An empty list while the ledger holds unfinished notes is what a HiNotes that draws its
    // pages without their data shows too: the note list page decides before any note is touched.
    if (listing->list_empty && !listing->work_list.empty()) {
        if (auto problem = driver.site_problem()) {
            RunNotesError failed =
                RunNotesError::list_failed(site_unreachable(std::move(*problem)));
            failed.ledger_waiting = static_cast<std::uint32_t>(listing->work_list.size());
            return err(std::move(failed));
        }
    }
    order_work_list(listing->work_list);
    // Every note listed is entered now, the ones beyond the limit or a stop too: a later run
    // then finds its label in the ledger and opens no row for it.
    for (const ListedNote& entry : listing->work_list) {
        if (auto registered = ledger.upsert_detected(entry.note_id, entry.label, clock.now_ms());
            !registered) {
            return err(RunNotesError::ledger(registered.error()));
        }
    }

    HinotesRunSummary summary;
    const std::span<const ListedNote> entries(listing->work_list);
    RunJudge judge(driver, ledger, clock, entries, summary.processed);
    NoteWorker worker(driver, ledger, clock, output_root, conditions, file_name_template, progress,
                      judge);
    std::optional<std::size_t> left_from;  // first entry counted as left over, on an early end
    std::uint32_t worked_on = 0;
    for (std::size_t position = 0; position < entries.size(); ++position) {
        const ListedNote& entry = entries[position];
        if (worked_on >= limit) {
            left_from = position;
            break;
        }
        if (stop.is_stop_requested()) {
            summary.stopped = true;
            left_from = position;
            break;
        }
        // A note listed twice whose first try waits for its verdict: no other note decided it.
        if (judge.holds(entry.note_id)) {
            auto settled = judge.settle_at_end();
            if (!settled) {
                return err(RunNotesError::ledger(settled.error()));
            }
            if (*settled) {
                summary.aborted_reason = std::move(*settled);
                left_from = position;
                break;
            }
        }
        auto record = register_note(ledger, entry, clock.now_ms());
        if (!record) {
            return err(std::move(record).error());
        }
        if (skipped(*record, summary)) {
            continue;
        }
        NoteIdListedNow listed_now;
        if (const auto shown = listing->shown_once.find(entry.label);
            listing->answered_by_ledger.contains(entry.label) &&
            shown != listing->shown_once.end() && shown->second == entry.note_id) {
            listed_now = [&driver, &listing, &entry, &stop] {
                return note_id_listed_now(driver, listing->shown_once, entry.label, stop);
            };
        }
        auto work = worker.work(entry, record->state, listed_now);
        if (!work) {
            return err(RunNotesError::ledger(work.error()));
        }
        if (work->replaced_by) {
            // The note HiNotes lists under the label now takes the old one's turn.
            const ListedNote current{std::move(*work->replaced_by), entry.label};
            auto current_record = register_note(ledger, current, clock.now_ms());
            if (!current_record) {
                return err(std::move(current_record).error());
            }
            if (skipped(*current_record, summary)) {
                continue;
            }
            work = worker.work(current, current_record->state);
            if (!work) {
                return err(RunNotesError::ledger(work.error()));
            }
        }
        if (work->counted) {
            summary.processed.push_back(std::move(work->outcome));
        }
        if (work->abort_reason) {
            summary.aborted_reason = std::move(work->abort_reason);
            left_from = position + 1;
            break;
        }
        ++worked_on;
    }
    // A failure still set aside: a stop leaves it no note's; otherwise the note list decides.
    if (summary.stopped || stop.is_stop_requested()) {
        if (auto settled = judge.settle_on_stop(); !settled) {
            return err(RunNotesError::ledger(settled.error()));
        }
    } else if (!summary.aborted_reason) {
        auto settled = judge.settle_at_end();
        if (!settled) {
            return err(RunNotesError::ledger(settled.error()));
        }
        summary.aborted_reason = std::move(*settled);
    }
    // Left over: the entries after an early end, and the notes an outage or a stop met, which
    // neither moved nor failed.
    std::vector<ListedNote> left;
    if (left_from) {
        left.assign(entries.begin() + static_cast<std::ptrdiff_t>(*left_from), entries.end());
    }
    for (const std::string& note_id : judge.unfinished()) {
        if (std::none_of(left.begin(), left.end(),
                         [&](const ListedNote& entry) { return entry.note_id == note_id; })) {
            left.push_back({note_id, {}});
        }
    }
    auto left_count = count_unprocessed(left, ledger);
    if (!left_count) {
        return err(RunNotesError::ledger(left_count.error()));
    }
    summary.unprocessed_notes = *left_count;
    // Rows that did not open are new notes to this run: the next one opens them again.
    summary.unprocessed_notes += static_cast<std::uint32_t>(listing->unopened.size());
    summary.unopened = std::move(listing->unopened);
    // A stop asked for during the last note the run took must still hold back what the caller
    // would start next.
    summary.stopped = summary.stopped || stop.is_stop_requested();
    progress.set_current_note(std::nullopt);
    return summary;
}

Result<std::uint32_t, RunNotesError> preview_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   std::int64_t now_ms) {
    const NeverStop never;
    auto listing = read_work_list(driver, ledger, never);
    if (!listing) {
        return err(std::move(listing).error());
    }
    std::uint32_t count = 0;
    for (const ListedNote& entry : listing->work_list) {
        auto record = register_note(ledger, entry, now_ms);
        if (!record) {
            return err(std::move(record).error());
        }
        if (needs_hinotes_work(*record)) {
            ++count;
        }
    }
    return count + static_cast<std::uint32_t>(listing->unopened.size());
}

}  // namespace vellumtrack::core

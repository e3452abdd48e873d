// Who pays for the failed steps of one HiNotes run, and when HiNotes itself is out.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blame_keeper.hpp"
#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"

namespace vellumtrack::core {

// What became of one note.
struct NoteWork {
    NoteOutcome outcome;
    std::optional<std::string> abort_reason;  // why no further note is taken up
    // The note no longer opens and HiNotes lists this note under its label instead: no outcome.
    std::optional<std::string> replaced_by;
    // False for a failure that was no note's, an outage's: the note neither moved nor failed, and
    // the run's counts leave it out.
    bool counted = true;
};

// FailureJudge's rule applied to HiNotes: the control asks the note list and a note known to
// open. The outcome of a failure set aside is in the summary already; its verdict records it in
// the ledger and may reword it, or takes it out again when the failure was nobody's.
class RunJudge {
  public:
    RunJudge(HiNotesDriver& driver, ProcessingLedger& ledger, Clock& clock,
             std::span<const ListedNote> entries, std::vector<NoteOutcome>& outcomes)
        : driver_(driver), ledger_(ledger), entries_(entries), keeper_(ledger, clock, outcomes) {}

    // The note's page opened in this run: the control's note from now on.
    void opened(const std::string& note_id) { opened_ = note_id; }

    // A note passed `step`: the notes set aside there failed on their own.
    LedgerStatus passed(RunStep step);

    // Answers the note's outcome, to be appended to the summary next, and the reason the run
    // ends, if it does.
    LedgerResult<NoteWork> failed(const std::string& note_id, RunStep step,
                                  const AutomationError& error);

    // Records a failure whose blame is known without comparing, and answers its outcome.
    LedgerResult<NoteWork> charged(const std::string& note_id, const AutomationError& error,
                                   Blame blame);

    // The run ends at once for a reason outside every note: neither this note nor any set aside
    // pays.
    LedgerResult<NoteWork> outage(const std::string& note_id, const AutomationError& error,
                                  std::string reason);

    // The run ends with failures still set aside: the control decides. Answers why the run ended
    // when HiNotes is out. With no note known to open the note list alone answers, as the one
    // question left down their path: a note that fails alone in every run then still pays.
    LedgerResult<std::optional<std::string>> settle_at_end();

    // A stop asked for leaves nothing to compare with: the failures set aside are no note's.
    LedgerStatus settle_on_stop();

    bool holds(const std::string& note_id) const { return keeper_.holds(note_id); }

    // The notes whose failure was recorded as no note's: they neither moved nor failed, and a
    // later run works on them.
    const std::vector<std::string>& unfinished() const { return unfinished_; }

  private:
    using SetAside = BlameKeeper<AutomationError>::SetAside;

    // What the control found: HiNotes works down the path the notes failed on (no failure), or
    // the failure it met, or nothing it could ask beyond the note list, since no note is known
    // to open.
    struct ControlFinding {
        std::optional<AutomationError> failure;
        bool nothing_known = false;
    };

    LedgerResult<ControlFinding> ask_control();
    LedgerResult<std::optional<std::string>> note_known_to_open();
    LedgerResult<NoteWork> settle_with_this(const std::string& note_id,
                                            const AutomationError& error, Blame blame,
                                            const std::optional<AutomationError>& instead,
                                            std::optional<std::string> reason);
    LedgerResult<NoteWork> unfinished_work(const std::string& note_id, const AutomationError& error,
                                           std::string reason);
    // `instead`: what the outage showed the failures to be, when it tells more than their own.
    LedgerStatus record_all(std::vector<SetAside> asides,
                            const std::optional<AutomationError>& instead, Blame blame);

    HiNotesDriver& driver_;
    ProcessingLedger& ledger_;
    std::span<const ListedNote> entries_;
    BlameKeeper<AutomationError> keeper_;
    std::optional<std::string> opened_;
    std::vector<std::string> unfinished_;
};

}  // namespace vellumtrack::core

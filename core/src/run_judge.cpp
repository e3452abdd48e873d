#include "run_judge.hpp"

#include <utility>

#include "failure_kind.hpp"
#include "note_run.hpp"
#include "work_list.hpp"

namespace vellumtrack::core {

namespace {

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

// A failure of HiNotes as a whole says so in its own words.
std::string control_abort_reason(const AutomationError& found) {
    if (evidence_of(found) == FailureEvidence::Service) {
        return abort_reason_of(found);
    }
    return std::string(kKnownNoteFailsAbortPrefix) + automation_error_message(found);
}

// The site named as out is what the failures were; otherwise each keeps its own.
AutomationError named_cause(const AutomationError& own, const AutomationError& cause) {
    return cause.kind == AutomationError::Kind::SiteUnreachable ? cause : own;
}

ChargedFailure as_charged(const AutomationError& error) {
    return ChargedFailure{automation_error_message(error), automation_error_category(error)};
}

NoteWork failed_work(const std::string& note_id, ChargedFailure failure) {
    return NoteWork{
        {note_id, NoteOutcomeKind::Failed, std::move(failure.message), failure.category},
        std::nullopt,
        std::nullopt};
}

}  // namespace

LedgerStatus RunJudge::passed(RunStep step) {
    return record_all(keeper_.passed(step), std::nullopt, Blame::Note);
}

LedgerResult<NoteWork> RunJudge::failed(const std::string& note_id, RunStep step,
                                        const AutomationError& error) {
    switch (keeper_.failed(note_id, step, evidence_of(error), error)) {
        case Verdict::Undecided:
            return failed_work(note_id, as_charged(error));
        case Verdict::NotePays:
            return charged(note_id, error, Blame::Note);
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
        // Nothing to compare with yet: the next note's pass decides. A third note failing too
        // leaves no note shown to be at fault, and the run ends charging none.
        if (keeper_.set_aside_count() <= 2) {
            return failed_work(note_id, as_charged(error));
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

LedgerResult<NoteWork> RunJudge::charged(const std::string& note_id, const AutomationError& error,
                                         Blame blame) {
    ChargedFailure failure = as_charged(error);
    if (auto stored = keeper_.charge(note_id, failure, blame); !stored) {
        return err(std::move(stored).error());
    }
    return failed_work(note_id, std::move(failure));
}

LedgerResult<NoteWork> RunJudge::outage(const std::string& note_id, const AutomationError& error,
                                        std::string reason) {
    if (auto stored = record_all(keeper_.take_set_aside(), error, Blame::Elsewhere); !stored) {
        return err(std::move(stored).error());
    }
    return unfinished_work(note_id, error, std::move(reason));
}

LedgerResult<std::optional<std::string>> RunJudge::settle_at_end() {
    if (!keeper_.has_set_aside()) {
        return std::optional<std::string>();
    }
    auto found = ask_control();
    if (!found) {
        return err(std::move(found).error());
    }
    if (!found->failure) {
        if (auto stored = record_all(keeper_.take_set_aside(), std::nullopt, Blame::Note);
            !stored) {
            return err(std::move(stored).error());
        }
        return std::optional<std::string>();
    }
    if (auto stored = record_all(keeper_.take_set_aside(), found->failure, Blame::Elsewhere);
        !stored) {
        return err(std::move(stored).error());
    }
    return std::optional<std::string>(control_abort_reason(*found->failure));
}

LedgerStatus RunJudge::settle_on_stop() {
    return record_all(keeper_.take_set_aside(), std::nullopt, Blame::Elsewhere);
}

// Down the path every note takes: the note list, then the page of a note known to open. At most
// these two questions.
LedgerResult<RunJudge::ControlFinding> RunJudge::ask_control() {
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
LedgerResult<std::optional<std::string>> RunJudge::note_known_to_open() {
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

// Records every failure set aside, this note's (the last one) among them, as the control showed;
// answers this note's outcome.
LedgerResult<NoteWork> RunJudge::settle_with_this(const std::string& note_id,
                                                  const AutomationError& error, Blame blame,
                                                  const std::optional<AutomationError>& instead,
                                                  std::optional<std::string> reason) {
    std::vector<SetAside> asides = keeper_.take_set_aside();
    asides.pop_back();
    if (auto stored = record_all(std::move(asides), instead, blame); !stored) {
        return err(std::move(stored).error());
    }
    const AutomationError own = instead ? named_cause(error, *instead) : error;
    if (reason) {
        return unfinished_work(note_id, own, std::move(*reason));
    }
    return charged(note_id, own, blame);
}

LedgerResult<NoteWork> RunJudge::unfinished_work(const std::string& note_id,
                                                 const AutomationError& error, std::string reason) {
    auto work = charged(note_id, error, Blame::Elsewhere);
    if (work) {
        work->abort_reason = std::move(reason);
        work->counted = false;
        unfinished_.push_back(note_id);
    }
    return work;
}

LedgerStatus RunJudge::record_all(std::vector<SetAside> asides,
                                  const std::optional<AutomationError>& instead, Blame blame) {
    if (blame == Blame::Elsewhere) {
        for (const SetAside& aside : asides) {
            unfinished_.push_back(aside.note_id);
        }
    }
    return keeper_.settle(std::move(asides), blame, [&](const SetAside& aside) {
        return as_charged(instead ? named_cause(aside.failure.kept, *instead) : aside.failure.kept);
    });
}

}  // namespace vellumtrack::core

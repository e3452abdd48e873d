// The bookkeeping of blame that both runs share: the judge's verdicts, the ledger's record of
// each failure once its blame is known, and the run's list of outcomes kept in step with both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "failure_judge.hpp"
#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"

namespace vellumtrack::core {

// A failure as the ledger records it against a note and the run's outcomes show it.
struct ChargedFailure {
    std::string message;
    ErrorCategory category = ErrorCategory::Other;
};

// One per run. `Failure` is what the run keeps of a failure set aside. A failed note's outcome is
// listed right after its failure is judged; while the failure is set aside the outcome stands as
// failed, and once the blame is known it shows what was recorded, or leaves the list when nobody
// pays, since the note then neither moved nor failed.
template <class Failure>
class BlameKeeper {
  public:
    struct Held {
        Failure kept;
        std::size_t outcome_at;  // where the note's outcome is listed
    };
    using SetAside = typename FailureJudge<Held>::SetAside;
    // How a failure set aside is recorded.
    using Shown = std::function<ChargedFailure(const SetAside&)>;

    BlameKeeper(ProcessingLedger& ledger, Clock& clock, std::vector<NoteOutcome>& outcomes)
        : ledger_(ledger), clock_(clock), outcomes_(outcomes) {}

    // The caller lists the note's failed outcome next, whatever the verdict but an outage.
    Verdict failed(std::string note_id, RunStep step, FailureEvidence evidence, Failure failure) {
        return judge_.failed(std::move(note_id), step, evidence,
                             Held{std::move(failure), outcomes_.size()});
    }

    std::vector<SetAside> passed(RunStep step) { return judge_.passed(step); }
    std::vector<SetAside> take_set_aside() { return judge_.take_set_aside(); }
    bool has_set_aside() const { return judge_.has_set_aside(); }
    std::size_t set_aside_count() const { return judge_.set_aside_count(); }
    bool holds(const std::string& note_id) const { return judge_.holds(note_id); }

    // Records a failure whose blame is known now; its outcome is the caller's.
    LedgerResult<NoteState> charge(const std::string& note_id, const ChargedFailure& failure,
                                   Blame blame) {
        return ledger_.record_failure(note_id, failure.message, failure.category, clock_.now_ms(),
                                      blame);
    }

    // Records the failures set aside as `blame` says, oldest first, and brings their outcomes in
    // step.
    LedgerStatus settle(std::vector<SetAside> asides, Blame blame, const Shown& shown) {
        std::vector<std::pair<std::size_t, ChargedFailure>> recorded;
        for (const SetAside& aside : asides) {
            ChargedFailure failure = shown(aside);
            if (auto stored = charge(aside.note_id, failure, blame); !stored) {
                return err(std::move(stored).error());
            }
            recorded.emplace_back(aside.failure.outcome_at, std::move(failure));
        }
        // Newest first, so that taking an outcome out leaves the places of the older ones.
        std::sort(recorded.begin(), recorded.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (auto& [outcome_at, failure] : recorded) {
            if (outcome_at >= outcomes_.size()) {
                continue;
            }
            const auto at = outcomes_.begin() + static_cast<std::ptrdiff_t>(outcome_at);
            if (blame == Blame::Elsewhere) {
                outcomes_.erase(at);
            } else {
                at->detail = std::move(failure.message);
                at->category = failure.category;
            }
        }
        return {};
    }

    // Takes the outcomes of failures set aside out of the list, to be asked again.
    void unlist(const std::vector<SetAside>& asides) {
        std::vector<std::size_t> places;
        for (const SetAside& aside : asides) {
            places.push_back(aside.failure.outcome_at);
        }
        std::sort(places.begin(), places.end(), std::greater<>());
        for (std::size_t place : places) {
            if (place < outcomes_.size()) {
                outcomes_.erase(outcomes_.begin() + static_cast<std::ptrdiff_t>(place));
            }
        }
    }

  private:
    ProcessingLedger& ledger_;
    Clock& clock_;
    std::vector<NoteOutcome>& outcomes_;
    FailureJudge<Held> judge_;
};

}  // namespace vellumtrack::core

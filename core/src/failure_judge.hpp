// Who pays for a failed step of a run. A note uses up an attempt only for a failure shown to be
// its own: either the answer was about the note itself, or another note took the same step right
// after it and passed. A time-out or a dropped reply says nothing by itself, since a service that
// is out fails every note alike; two notes in a row failing so, or a question down the same path
// that gets no answer either, is an outage that no note pays for.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vellumtrack::core {

// The steps a note takes in the runs; a failure is compared only with the same step of other
// notes.
enum class RunStep { OpenNote, Generate, Export, Resummarize };

// What a failure shows of itself.
enum class FailureEvidence {
    // The answer is about this note: its page shows and lacks what the step needs, the engine
    // refuses this request's content or size, its export is empty.
    AboutNote,
    // A time-out, a dropped or empty reply, a server error, a page that does not show what it
    // should: the note's or the service's, which only a comparison tells.
    Unproven,
    // The service as a whole: a refused sign-in, a usage limit, a lost HiNotes sign-in, a site
    // that does not load, a folder that takes no file.
    Service,
};

enum class Verdict {
    NotePays,   // record the failure against the note now
    Undecided,  // set aside: the next note's same step, or a question to the service, decides
    Outage,     // the run ends; neither this note nor the one set aside pays
};

// One per run. `Failure` is whatever the run records for a note once its blame is known.
template <class Failure>
class FailureJudge {
  public:
    struct SetAside {
        std::string note_id;
        RunStep step;
        Failure failure;
    };

    // A note passed `step`: the note set aside at that step, if any, is shown to have failed on
    // its own, and is answered so that its failure is recorded now.
    std::optional<SetAside> passed(RunStep step) {
        if (!set_aside_ || set_aside_->step != step) {
            return std::nullopt;
        }
        return std::exchange(set_aside_, std::nullopt);
    }

    // A note failed at `step`. On Outage, the note set aside before (if any) is answered by
    // take_set_aside(), to be recorded as no note's.
    Verdict failed(std::string note_id, RunStep step, FailureEvidence evidence, Failure failure) {
        switch (evidence) {
            case FailureEvidence::AboutNote:
                return Verdict::NotePays;
            case FailureEvidence::Service:
                return Verdict::Outage;
            case FailureEvidence::Unproven:
                break;
        }
        if (set_aside_) {
            return Verdict::Outage;
        }
        set_aside_ = SetAside{std::move(note_id), step, std::move(failure)};
        return Verdict::Undecided;
    }

    bool has_set_aside() const { return set_aside_.has_value(); }
    std::optional<RunStep> set_aside_step() const {
        return set_aside_ ? std::optional<RunStep>(set_aside_->step) : std::nullopt;
    }

    // The failure still set aside, for the run to record: against the note when a question down
    // the same path found the service answering, as no note's otherwise.
    std::optional<SetAside> take_set_aside() { return std::exchange(set_aside_, std::nullopt); }

  private:
    std::optional<SetAside> set_aside_;
};

}  // namespace vellumtrack::core

// Who pays for a failed step of a run. A note uses up an attempt only for a failure shown to be
// its own: either the answer was about the note itself, or another note took the same step right
// after it and passed, or a control found the service working. A time-out or a dropped reply says
// nothing by itself, since a service that is out fails every note alike; but neither does a
// streak of them, since notes can fail on their own one after another. When a second note fails
// without proof, the run asks a control (something known to work, down the same path): its
// answer makes every note waiting pay, its failure is an outage that no note pays for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumtrack::core {

// The failures of its own that a note may pay: at the last one it stops for good, and no run
// takes it up again.
inline constexpr std::uint32_t kNoteAttemptLimit = 3;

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
    Undecided,  // set aside: the next note's same step, or the control, decides
    // Another note waits already: the run asks its control before anything is recorded, then
    // takes every note set aside (this one included) to record as their own or as no note's.
    Control,
    Outage,  // the run ends; neither this note nor any set aside pays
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

    // A note passed `step`: the notes set aside at that step are shown to have failed on their
    // own, and are answered so that their failures are recorded now.
    std::vector<SetAside> passed(RunStep step) {
        std::vector<SetAside> shown;
        std::vector<SetAside> waiting;
        for (SetAside& aside : set_aside_) {
            (aside.step == step ? shown : waiting).push_back(std::move(aside));
        }
        set_aside_ = std::move(waiting);
        return shown;
    }

    // A note failed at `step`. On Control and Outage, take_set_aside() answers the notes to
    // record.
    Verdict failed(std::string note_id, RunStep step, FailureEvidence evidence, Failure failure) {
        switch (evidence) {
            case FailureEvidence::AboutNote:
                return Verdict::NotePays;
            case FailureEvidence::Service:
                return Verdict::Outage;
            case FailureEvidence::Unproven:
                break;
        }
        set_aside_.push_back(SetAside{std::move(note_id), step, std::move(failure)});
        return set_aside_.size() > 1 ? Verdict::Control : Verdict::Undecided;
    }

    bool has_set_aside() const { return !set_aside_.empty(); }
    std::size_t set_aside_count() const { return set_aside_.size(); }
    bool holds(const std::string& note_id) const {
        for (const SetAside& aside : set_aside_) {
            if (aside.note_id == note_id) {
                return true;
            }
        }
        return false;
    }

    // The failures still set aside, oldest first, for the run to record as the control found:
    // against their notes when it answered, as no note's when it failed.
    std::vector<SetAside> take_set_aside() { return std::exchange(set_aside_, {}); }

  private:
    std::vector<SetAside> set_aside_;
};

}  // namespace vellumtrack::core

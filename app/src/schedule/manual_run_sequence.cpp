/*
 * Follows each manual run as a state machine. A command from the page moves a run into a waiting
 * step, and the reply moves it on to a step where the next command is accepted. Once the page is
 * gone, the same commands are sent through the ports and their replies take the same path. A run
 * stays in the list, with one hold on the program, from its first command until the notice is
 * answered. There is no locking, so calls and replies must share one thread.
 */
#include "manual_run_sequence.hpp"

#include <algorithm>

#include "run_outcome.hpp"

namespace vellumtrack::app {

namespace {

using Json = nlohmann::json;

// A JSON string is unwrapped to its text; an object, or text that does not parse, is passed on as
// it came.
std::string rejection_text(const std::string& json) {
    const Json value = Json::parse(json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : json;
}

}  // namespace

nlohmann::ordered_json manual_run_end_args(const std::vector<Json>& answers,
                                           std::optional<std::string> rejection,
                                           std::int64_t elapsed_ms) {
    // The rejection becomes the failure of the stages, which outranks whatever the answers say.
    const RunOutcome outcome =
        decide_run_outcome(stages_from_answers(answers, std::move(rejection)));
    return json_walk::to_page(command_args::ManualRunEnd{
        std::string(core::to_text(outcome.result)), run_outcome_notice(outcome, elapsed_ms),
        run_outcome_line(outcome, elapsed_ms), run_outcome_needs_attention(outcome),
        outcome.failed});
}

struct ManualRunSequence::Run {
    // The steps ending in Answered, and Closed, accept the next command; Hinotes, Resummary,
    // Closing and Announcing wait for a reply.
    enum class Step {
        Hinotes,
        HinotesAnswered,
        Resummary,
        ResummaryAnswered,
        Closing,
        Closed,
        // The notice keeps the run's end; the program is held until it has.
        Announcing,
        Done
    };
    Step step = Step::Hinotes;
    bool page_gone = false;
    std::int64_t started_ms = 0;
    std::int64_t ended_ms = 0;
    // Read by position later: the HiNotes answer first, the re-summary's second. A rejected
    // HiNotes run cuts the run, so a re-summary answer cannot land in first place.
    std::vector<Json> answers;
    // Set once a command ended the run: it was stopped or refused.
    bool cut = false;
    std::optional<std::string> rejection;
};

ManualRunSequence::ManualRunSequence(ManualRunPorts ports) : ports_(std::move(ports)) {}

ManualRunSequence::~ManualRunSequence() = default;

std::size_t ManualRunSequence::runs_under_way() const {
    return runs_.size();
}

std::shared_ptr<ManualRunSequence::Run> ManualRunSequence::page_run() {
    // Searched from the back, so the page's commands go to its newest run when an older one is
    // still listed.
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
        if (!(*it)->page_gone) {
            return *it;
        }
    }
    return nullptr;
}

std::function<void(const CommandReply&)> ManualRunSequence::page_invokes(
    std::string_view command, nlohmann::ordered_json& args) {
    using Step = Run::Step;
    std::shared_ptr<Run> run;
    if (command == commands::RunHinotesProcessing::name) {
        run = std::make_shared<Run>();
        run->started_ms = ports_.now_ms();
        runs_.push_back(run);
        // Paired with the release in finish, the one place where a run leaves the list.
        ports_.hold();
    } else if (command == commands::RunResummarization::name) {
        run = page_run();
        // An empty function tells the caller that this command is not a step of a run; nothing has
        // been changed.
        if (!run || run->step != Step::HinotesAnswered || run->cut) {
            return {};
        }
        run->step = Step::Resummary;
    } else if (command == commands::CloseHinotes::name) {
        run = page_run();
        // Accepted straight after HiNotes as well, since a cut run has no re-summary.
        if (!run || (run->step != Step::HinotesAnswered && run->step != Step::ResummaryAnswered)) {
            return {};
        }
        run->step = Step::Closing;
    } else if (command == commands::NotifyManualRunFinished::name) {
        run = page_run();
        if (!run || run->step != Step::Closed) {
            return {};
        }
        // The end time was set when the closing was answered, so the elapsed time is complete
        // here.
        args = end_args(*run);
        run->step = Step::Announcing;
    } else {
        return {};
    }
    // The list owns the runs, so the weak pointer expires once a run is finished or the sequence
    // is destroyed. A late reply then does nothing and does not touch this object.
    return [this, weak = std::weak_ptr<Run>(run)](const CommandReply& reply) {
        if (const auto alive = weak.lock()) {
            answered(alive, reply);
        }
    };
}

void ManualRunSequence::page_gone() {
    // A copy, because a command answered at once could finish a run and erase it from the list
    // during the loop.
    const auto runs = runs_;
    for (const auto& run : runs) {
        if (!run->page_gone) {
            run->page_gone = true;
            go_on_alone(run);
        }
    }
}

void ManualRunSequence::answered(const std::shared_ptr<Run>& run, const CommandReply& reply) {
    using Step = Run::Step;
    // A rejection is not parsed here. An answer that does not parse becomes a discarded value,
    // which still takes its place in the list.
    const Json answer = reply.resolved ? Json::parse(reply.json, nullptr, false) : Json();
    switch (run->step) {
        case Step::Hinotes:
        case Step::Resummary:
            if (!reply.resolved) {
                run->cut = true;
                run->rejection = rejection_text(reply.json);
            } else {
                run->answers.push_back(answer);
                run->cut = answer.is_object() && answer.value("stopped", false) == true;
            }
            run->step =
                run->step == Step::Hinotes ? Step::HinotesAnswered : Step::ResummaryAnswered;
            break;
        case Step::Closing:
            // A window that would not close changes nothing of the outcome.
            run->ended_ms = ports_.now_ms();
            run->step = Step::Closed;
            break;
        // Ends the run whether the notice was shown or rejected; otherwise the program would stay
        // held.
        case Step::Announcing:
            finish(run);
            return;
        default:
            return;
    }
    // If the page left while the command was running, page_gone could not go on; the run is taken
    // up again here.
    if (run->page_gone) {
        go_on_alone(run);
    }
}

void ManualRunSequence::invoke_for(const std::shared_ptr<Run>& run, std::string_view command,
                                   const nlohmann::ordered_json& args) {
    ports_.invoke(command, args, [this, weak = std::weak_ptr<Run>(run)](CommandReply reply) {
        if (const auto alive = weak.lock()) {
            answered(alive, reply);
        }
    });
}

// The page's remaining steps, taken the way the page takes them.
void ManualRunSequence::go_on_alone(const std::shared_ptr<Run>& run) {
    using Step = Run::Step;
    switch (run->step) {
        case Step::HinotesAnswered:
            if (!run->cut) {
                // The step is set before the command goes out, as here and below, so a reply that
                // comes during the call finds the run waiting for it.
                run->step = Step::Resummary;
                invoke_for(run, commands::RunResummarization::name,
                           nlohmann::ordered_json::object());
                return;
            }
            // A cut run skips the re-summary and goes directly to closing the window.
            [[fallthrough]];
        case Step::ResummaryAnswered:
            run->step = Step::Closing;
            invoke_for(run, commands::CloseHinotes::name, nlohmann::ordered_json::object());
            return;
        case Step::Closed:
            run->step = Step::Announcing;
            invoke_for(run, commands::NotifyManualRunFinished::name, end_args(*run));
            return;
        default:
            // A command is under way; its answer brings the next step.
            return;
    }
}

nlohmann::ordered_json ManualRunSequence::end_args(const Run& run) {
    return manual_run_end_args(run.answers, run.rejection, run.ended_ms - run.started_ms);
}

void ManualRunSequence::finish(const std::shared_ptr<Run>& run) {
    run->step = Run::Step::Done;
    // The argument must not refer to an element of this list, which the erasure moves or destroys;
    // the caller passes its own pointer.
    std::erase(runs_, run);
    ports_.release();
}

}  // namespace vellumtrack::app

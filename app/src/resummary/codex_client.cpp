/*
 * Runs the Codex command line tool as a child process for each request and turns what it prints
 * into an answer or a classified ResummaryError. run_exec feeds the prompt through standard input
 * and polls the child, while OutputWatch, shared with the reading thread, records the latest
 * output and any sign of a lost network. Once the child has ended, read_codex_events condenses the
 * JSON lines into one CodexEvents, and answer_of picks the answer or the failure from it. An exit
 * without a finished turn is explained from the error output instead. The evidence attached to a
 * failure says whether it concerns the service, this one note, or is unproven.
 */
#include "codex_client.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "codex_discovery.hpp"
#include "engine_messages.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

using core::ResummaryError;
using Kind = ResummaryError::Kind;

// Bounds only the reason taken from the error output; the message of a failed turn is classified
// at its full length.
constexpr std::size_t kExitReasonLimit = 300;
constexpr std::string_view kDroppedStreamText = "stream disconnected before completion";

constexpr std::string_view kEngineName = "Codex CLI";
constexpr std::string_view kProbePrompt = "OK";

ResummaryError other(std::string message,
                     core::FailureEvidence evidence = core::FailureEvidence::Unproven) {
    return ResummaryError{Kind::Other, std::move(message), evidence};
}

// Every failure of the tool itself would meet the next note too.
ResummaryError tool_failure(std::string message) {
    return other(std::move(message), core::FailureEvidence::Service);
}

// The pointer leads into `object` and holds only while that lives unchanged. A value that is no
// object, a missing key and a member of another type all give null, so a line that failed to parse
// needs no check of its own.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

// {"type":"error","message":"Reconnecting... waiting for network (…)"}
std::optional<std::string> offline_message_of(const nlohmann::json& event) {
    const std::string* type = string_member(event, "type");
    const std::string* message = string_member(event, "message");
    if (type == nullptr || *type != "error" || message == nullptr ||
        core::ascii_lowercase(*message).find("waiting for network") == std::string::npos) {
        return std::nullopt;
    }
    return std::string(core::trim_unicode(*message));
}

// Reads the tool's output as it arrives, on the reading thread: when it last printed something,
// and the line that says it has lost the network. The calling thread asks between its polls.
class OutputWatch {
  public:
    // Each byte is looked at once: only the new piece is searched for line ends, and once the
    // line has come nothing more is kept.
    void take(std::string_view chunk) {
        // The time is noted before the early return, so output after the offline line still counts
        // as a sign of life.
        std::lock_guard<std::mutex> held(mutex_);
        last_output_ = std::chrono::steady_clock::now();
        if (message_) {
            return;
        }
        std::size_t line_start = 0;
        // What is already pending holds no line end, so the search starts behind it. With 4 bytes
        // pending and a piece of 5 whose last is the line end, the search starts at 4, finds it at
        // 8 and reads bytes 0 to 7 as the line.
        std::size_t searched = pending_.size();
        pending_.append(chunk);
        for (std::size_t end = pending_.find('\n', searched); end != std::string::npos;
             end = pending_.find('\n', searched)) {
            message_ = codex_offline_message(
                std::string_view(pending_).substr(line_start, end - line_start));
            if (message_) {
                pending_.clear();
                return;
            }
            line_start = searched = end + 1;
        }
        // Finished lines go in one cut after the loop, which keeps the offsets valid while it
        // runs. An unfinished last line waits for the next piece; if none comes, read_codex_events
        // still sees it in the full output.
        pending_.erase(0, line_start);
    }

    std::optional<std::string> offline_message() const {
        std::lock_guard<std::mutex> held(mutex_);
        return message_;
    }

    std::chrono::steady_clock::time_point last_output() const {
        std::lock_guard<std::mutex> held(mutex_);
        return last_output_;
    }

  private:
    // Guards all three members below, which the reading thread writes and the polling thread
    // reads; the getters return copies so that nothing is used outside the lock.
    mutable std::mutex mutex_;
    std::string pending_;
    std::optional<std::string> message_;
    // Starts at construction, so a tool that never prints anything runs into the silence limit as
    // well.
    std::chrono::steady_clock::time_point last_output_ = std::chrono::steady_clock::now();
};

// The tool waits for a network it cannot reach: every note would wait alike.
ResummaryError offline_failure(const std::string& event_message) {
    // The tool's own wording goes to the log alone; the returned error carries the fixed text.
    log_engine_detail("Codex CLI: " + event_message);
    return ResummaryError{Kind::Connection, std::string(kCodexOfflineText),
                          core::FailureEvidence::Service};
}

// The last agent message of a completed turn, or the classified failure.
core::Result<std::string, ResummaryError> answer_of(CodexEvents events) {
    // The turn's end decides, not the text: an agent message followed by a failed turn is still a
    // failure, and one without any turn end is no result.
    switch (events.turn_end) {
        case CodexEvents::TurnEnd::Completed:
            if (!events.agent_text || core::is_blank(*events.agent_text)) {
                return core::err(other(std::string(kCodexEmptyAnswerText)));
            }
            return std::move(*events.agent_text);
        case CodexEvents::TurnEnd::Failed:
            return core::err(classify_codex_failure(events.failure));
        case CodexEvents::TurnEnd::None:
            break;
    }
    return core::err(other(std::string(kCodexNoResultText)));
}

}  // namespace

// Both parts are trimmed, and the blank line between them appears only when both have text. If one
// is empty the other goes alone; if both are, the result is empty.
std::string build_codex_stdin(std::string_view system_instructions, std::string_view prompt) {
    const std::string_view instructions = core::trim_unicode(system_instructions);
    const std::string_view body = core::trim_unicode(prompt);
    if (instructions.empty() || body.empty()) {
        return std::string(instructions.empty() ? body : instructions);
    }
    std::string text(instructions);
    text += "\n\n";
    text += body;
    return text;
}

std::vector<std::string> codex_exec_args(std::string_view model,
                                         const std::filesystem::path& working_folder) {
    std::vector<std::string> args = {"exec",
                                     "--json",
                                     "--ephemeral",
                                     "--skip-git-repo-check",
                                     "--ignore-user-config",
                                     "--ignore-rules",
                                     "-s",
                                     "read-only",
                                     "--color",
                                     "never",
                                     "-c",
                                     "project_doc_max_bytes=0"};
    // A blank model name leaves out "-m" altogether, since an empty value after it would be passed
    // on as a model name.
    if (const std::string_view name = core::trim_unicode(model); !name.empty()) {
        args.emplace_back("-m");
        args.emplace_back(name);
    }
    args.emplace_back("-C");
    args.push_back(working_folder.string());
    return args;
}

std::optional<std::string> codex_offline_message(std::string_view line) {
    // Only a line that names the wait is worth reading as an event.
    if (core::ascii_lowercase(line).find("waiting for network") == std::string::npos) {
        return std::nullopt;
    }
    return offline_message_of(
        nlohmann::json::parse(core::trim_unicode(line), nullptr, /*allow_exceptions=*/false));
}

CodexEvents read_codex_events(std::string_view output) {
    using TurnEnd = CodexEvents::TurnEnd;
    // Later events overwrite earlier ones, so the last turn end, the last agent message and the
    // last offline notice are what remains.
    CodexEvents events;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = core::trim_unicode(output.substr(0, end));
        // The last line may lack a line end. Adding 1 to npos would wrap to 0, remove nothing and
        // loop forever, so the whole rest is removed in that case.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty()) {
            continue;
        }
        // Text that is not JSON gives a discarded value instead of an exception; it has no type,
        // so the line is skipped.
        const auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        const std::string* type = string_member(event, "type");
        if (type == nullptr) {
            continue;
        }
        if (*type == "turn.failed") {
            events.turn_end = TurnEnd::Failed;
            const auto error = event.find("error");
            const std::string* message =
                error != event.end() ? string_member(*error, "message") : nullptr;
            // A failed turn without a readable message leaves an empty text, which
            // classify_codex_failure reports as an unknown failure.
            events.failure = message != nullptr ? *message : std::string();
        } else if (*type == "turn.completed") {
            events.turn_end = TurnEnd::Completed;
        } else if (*type == "item.completed") {
            const auto item = event.find("item");
            if (item == event.end()) {
                continue;
            }
            const std::string* item_type = string_member(*item, "type");
            const std::string* text = string_member(*item, "text");
            // Other kinds of completed items carry text too at times; taking them would replace
            // the answer with something the agent did not say as its message.
            if (item_type != nullptr && *item_type == "agent_message" && text != nullptr) {
                events.agent_text = *text;
            }
        } else if (auto offline = offline_message_of(event)) {
            // Only noted, not treated as the end: the tool may reconnect and still complete the
            // turn.
            events.offline = std::move(offline);
        }
    }
    return events;
}

core::Result<std::string, ResummaryError> parse_codex_events(std::string_view output) {
    return answer_of(read_codex_events(output));
}

// The checks run from the specific to the general, and the first that matches decides. New needles
// must be written in lower case, because they are sought in the lowercased text.
ResummaryError classify_codex_failure(std::string_view failure_text) {
    struct Pattern {
        std::string_view needle;
        Kind kind;
        // For a sign-in failure, what mends it; empty: the general advice.
        std::string_view remedy = {};
    };
    // A refused key or a lost sign-in is mended with `codex login`; a refused region is not.
    static constexpr Pattern kPatterns[] = {
        {"you've hit your usage limit", Kind::UsageLimit},
        {"out of credits", Kind::UsageLimit},
        {"spend cap", Kind::UsageLimit},
        {"429 too many requests", Kind::UsageLimit},
        {"401 unauthorized", Kind::Auth, kCodexLoginRemedyText},
        {"403 forbidden", Kind::Auth},
        {"not logged in", Kind::Auth, kCodexLoginRemedyText},
    };
    // What the tool says when the service, the account or the settings fail every request alike.
    static constexpr std::string_view kEngineWide[] = {
        "quota exceeded",      "rate limit exceeded",
        "rate limit reached",  "workspace routing discovery failed",
        "upgrade to plus",     "does not have access to model",
        "the requested model",
    };
    // What the service says of this request alone.
    static constexpr std::string_view kAboutTheRequest[] = {
        "ran out of room in the model's context window",
        "invalid_request_error",
    };
    const std::string_view trimmed = core::trim_unicode(failure_text);
    const std::string lowered = core::ascii_lowercase(trimmed);
    const auto holds = [&lowered](std::string_view needle) {
        return lowered.find(needle) != std::string::npos;
    };
    // Table order matters when a text holds several needles: one naming both 429 and 401 is a
    // usage limit. These also come before the stream check, so a stream dropped with "429 Too Many
    // Requests" is a usage limit, not a connection failure.
    for (const Pattern& pattern : kPatterns) {
        if (holds(pattern.needle)) {
            return ResummaryError{pattern.kind, std::string(pattern.remedy)};
        }
    }
    // Tested before the failed request below, so a text with both phrases counts as a dropped
    // stream, whose cause stays unproven.
    if (holds(kDroppedStreamText)) {
        return ResummaryError{Kind::Connection, std::string(kCodexStreamDroppedText),
                              core::FailureEvidence::Unproven};
    }
    if (holds("error sending request")) {
        return ResummaryError{Kind::Connection, std::string(kCodexOfflineText),
                              core::FailureEvidence::Service};
    }
    if (trimmed.empty()) {
        // The service refused the connection without a word (an unknown model, for one).
        return tool_failure(std::string(kCodexUnknownFailureText));
    }
    // The message keeps the tool's own capitals; only the search uses the lowered copy.
    ResummaryError failure = other("Codex CLI: " + std::string(trimmed));
    // When phrases of both lists occur, the one about the request wins and the failure is held
    // against this note, not the service.
    if (std::any_of(std::begin(kAboutTheRequest), std::end(kAboutTheRequest), holds)) {
        failure.evidence = core::FailureEvidence::AboutNote;
    } else if (std::any_of(std::begin(kEngineWide), std::end(kEngineWide), holds)) {
        failure.evidence = core::FailureEvidence::Service;
    }
    return failure;
}

ResummaryError codex_exit_failure(std::optional<int> exit_code, std::string_view error_output) {
    constexpr std::string_view kErrorMark = "Error:";
    // `reason` and `last_line` are views into this string, so it has to outlive them.
    const std::string text = core::utf8_lossy(error_output);
    std::string_view reason;
    std::string_view last_line;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = core::trim_unicode(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The last marked line wins over any plain line, even a later one: "Error: bad flag"
        // followed by "bye" gives "bad flag". A bare "Error:" gives an empty reason, and the last
        // plain line steps in.
        if (line.starts_with(kErrorMark)) {
            reason = core::trim_unicode(line.substr(kErrorMark.size()));
        } else if (!line.empty()) {
            last_line = line;
        }
    }
    // Checked against the whole error output before any reason is picked, so that a tool that
    // could not start is reported as such. Without an exit code this check is skipped.
    if (exit_code) {
        if (auto unstartable = codex_unstartable_reason(platform::ChildExit{exit_code}, text)) {
            return tool_failure(std::string(kCodexStartFailedPrefix) + *unstartable);
        }
    }
    if (reason.empty()) {
        reason = last_line;
    }
    if (reason.empty()) {
        return tool_failure(std::string(kCodexNoResultText));
    }
    ResummaryError failure =
        classify_codex_failure(core::utf8_prefix_within(reason, kExitReasonLimit));
    // Overrides whatever evidence the wording suggested, even one about the note: the tool quit
    // without finishing a turn. The kind found by the classification stays.
    failure.evidence = core::FailureEvidence::Service;
    return failure;
}

CodexCliClient::CodexCliClient(std::filesystem::path executable,
                               std::filesystem::path working_folder,
                               std::shared_ptr<const core::StopSignal> stop, CodexExecLimits limits,
                               core::RunProgress* progress)
    : executable_(std::move(executable)),
      working_folder_(std::move(working_folder)),
      stop_(std::move(stop)),
      limits_(limits),
      progress_(progress) {}

core::Result<std::string, ResummaryError> CodexCliClient::resummarize(
    const std::string& system_instructions, const std::string& prompt, const std::string& model) {
    return run_exec(system_instructions, prompt, model, {limits_.silence_limit, limits_.run_limit});
}

core::Result<core::ProbeAnswer, ResummaryError> CodexCliClient::probe(const std::string& model) {
    // The smaller limit is taken so that silence never outlasts the whole probe: with 120 s of
    // silence allowed but 30 s for the probe, both become 30 s.
    const RunLimits short_run{std::min(limits_.silence_limit, limits_.probe_limit),
                              limits_.probe_limit};
    // What the answer says does not matter, only that a turn completes with text that is not
    // blank; an empty answer fails the probe.
    auto answer = run_exec({}, std::string(kProbePrompt), model, short_run);
    if (!answer) {
        log_engine_detail("Codex CLI: 確認の実行にも答えがありません: " +
                          core::resummary_error_message(answer.error()));
        return core::err(std::move(answer).error());
    }
    return core::ProbeAnswer{};
}

core::Result<std::string, ResummaryError> CodexCliClient::run_exec(
    const std::string& system_instructions, const std::string& prompt, const std::string& model,
    RunLimits limits) {
    using platform::ChildStream;
    platform::ChildCommand command =
        codex_command(executable_, codex_exec_args(model, working_folder_));
    command.input = ChildStream::Pipe;
    command.output = ChildStream::Pipe;
    command.error = ChildStream::Pipe;
    auto child = platform::ChildProcess::start(command);
    if (!child) {
        return core::err(tool_failure(std::string(kCodexStartFailedPrefix) + child.error()));
    }
    // From here on every way out ends with the child gone: the object ends a running tree and
    // waits for the child when it goes.
    auto watch = std::make_shared<OutputWatch>();
    // Feeding and both readers start before the first poll. A child whose full pipe nobody empties
    // would block and never exit. The callback holds its own share of `watch`, so the reader can
    // outlast this function's local pointer.
    auto fed = child->feed_input(build_codex_stdin(system_instructions, prompt));
    auto output = child->read_output([watch](std::string_view chunk) { watch->take(chunk); });
    auto error_output = child->read_error();
    if (!fed || !output || !error_output) {
        const std::string& reason =
            !fed ? fed.error() : (!output ? output.error() : error_output.error());
        child->kill_tree();
        return core::err(tool_failure(std::string(kCodexStartFailedPrefix) + reason));
    }

    const auto started = std::chrono::steady_clock::now();
    core::ServiceWaitReport waiting(progress_, limits_.waiting_shown_after);
    platform::ChildExit ended;
    for (;;) {
        // Three outcomes: an error when the state cannot be read, an empty value while the child
        // runs, and its exit once it has ended.
        auto state = child->poll();
        if (!state) {
            child->kill_tree();
            return core::err(tool_failure(std::string(kCodexStatusFailedPrefix) + state.error()));
        }
        // The exit is looked at before the stop request and the limits, so a child that has just
        // finished keeps its result even if a limit passed in the same round.
        if (state->has_value()) {
            ended = **state;
            break;
        }
        // Without a stop signal the run can end only by itself, by a failure or by its limits.
        if (stop_ != nullptr && stop_->is_stop_requested()) {
            child->kill_tree();
            return core::err(ResummaryError{Kind::Stopped, {}});
        }
        // Offline, the tool waits for the network for as long as it is left running.
        if (auto offline = watch->offline_message()) {
            child->kill_tree();
            return core::err(offline_failure(*offline));
        }
        const auto now = std::chrono::steady_clock::now();
        waiting.quiet_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - watch->last_output()));
        // Only standard output resets this clock, since the watch is not attached to the error
        // output; a tool that prints errors alone counts as silent.
        if (now - watch->last_output() >= limits.silence) {
            child->kill_tree();
            return core::err(other(silence_text(kEngineName, limits.silence)));
        }
        // Catches the tool that keeps printing and so never falls silent, yet does not finish.
        if (now - started >= limits.whole) {
            child->kill_tree();
            return core::err(other(too_long_text(kEngineName, limits.whole)));
        }
        // A stop request, the offline line and the limits are noticed only between these sleeps,
        // so the interval is roughly how late each can be.
        std::this_thread::sleep_for(limits_.poll_interval);
    }
    waiting.ended();  // what is left comes from the pipes, not from the engine

    // One deadline serves both pipes, so the waits do not add up: with 5 s allowed and 4 s spent
    // on the output, 1 s is left for the errors.
    const auto output_deadline = std::chrono::steady_clock::now() + limits_.output_wait;
    const auto arrived = [&output_deadline](std::future<std::string>& stream) {
        return stream.wait_until(output_deadline) == std::future_status::ready;
    };
    std::string text;
    std::string errors;
    // If the output does not arrive in time, `text` stays empty and the run is judged as one that
    // printed no events.
    if (arrived(*output)) {
        text = core::utf8_lossy(output->get());
    } else {
        // Processes the tool left behind still hold the output open; they go too.
        child->kill_tree();
    }
    if (arrived(*error_output)) {
        errors = error_output->get();
    }
    const CodexEvents events = read_codex_events(text);
    // A reported turn end outranks the exit code: a completed turn gives its answer even if the
    // tool then exits with a failure. Without one, the offline notice is tried before the exit, as
    // it names the cause more exactly.
    if (events.turn_end == CodexEvents::TurnEnd::None) {
        if (events.offline) {
            return core::err(offline_failure(*events.offline));
        }
        if (!ended.success()) {
            return core::err(codex_exit_failure(ended.code, errors));
        }
    }
    if (events.turn_end == CodexEvents::TurnEnd::Failed) {
        // Logged here because the classification may replace the tool's wording with a fixed text
        // or a remedy.
        log_engine_detail("Codex CLI: " + events.failure);
    }
    return answer_of(events);
}

}  // namespace vellumtrack::app

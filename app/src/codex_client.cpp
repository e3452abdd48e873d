/*
 * Runs the Codex command-line tool once per request and turns its JSON-lines output into an answer
 * or a classified error. resummarize joins the pieces: it builds the arguments, starts the child,
 * feeds its input, and polls until the child ends, a stop is requested or the run limit passes.
 * The collected output then goes to parse_codex_events, which hands the text of a failed turn to
 * classify_codex_failure. The child's exit status is not looked at; the events alone decide the
 * result.
 */
#include "codex_client.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "codex_discovery.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

using core::ResummaryError;
using Kind = ResummaryError::Kind;

ResummaryError other(std::string message) {
    return ResummaryError{Kind::Other, std::move(message)};
}

// Gives null for a value that is not an object, a missing key or a member that is not a string, so
// callers need one check only. The pointer leads into the JSON value and is good only while that
// value lives.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

}  // namespace

std::string build_codex_stdin(std::string_view system_instructions, std::string_view prompt) {
    const std::string_view instructions = core::trim_unicode(system_instructions);
    const std::string_view body = core::trim_unicode(prompt);
    // With one part blank the other goes alone, without the separator; with both blank the result
    // is empty. " A " and "B" together give "A", an empty line and "B".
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
    // Each option and its value are separate elements, so a folder name with spaces stays one
    // argument and needs no quoting here.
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
    if (const std::string_view name = core::trim_unicode(model); !name.empty()) {
        args.emplace_back("-m");
        args.emplace_back(name);
    }
    args.emplace_back("-C");
    args.push_back(working_folder.string());
    return args;
}

// Walks the output line by line and decides only at the end: the last terminal event wins, and so
// does the last agent message. Messages "A" and "B" followed by turn.completed give "B"; without a
// terminal event the same messages give kCodexNoResultText.
core::Result<std::string, ResummaryError> parse_codex_events(std::string_view output) {
    enum class Terminal { None, Completed, Failed };
    Terminal terminal = Terminal::None;
    std::string failure;
    std::optional<std::string> agent_text;

    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = core::trim_unicode(output.substr(0, end));
        // The last line may lack its line feed. Then end is npos, and npos + 1 would wrap to 0,
        // remove nothing and keep the loop going forever. For "a\nb" the first pass removes 2
        // characters and the second the remaining 1.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty()) {
            continue;
        }
        // A line that is not JSON becomes a discarded value instead of an exception; it is no
        // object, so string_member finds no type and the line is skipped.
        const auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        const std::string* type = string_member(event, "type");
        if (type == nullptr) {
            continue;
        }
        if (*type == "turn.failed") {
            terminal = Terminal::Failed;
            // Having a type proves that event is an object, which find relies on here. An error
            // without a text message leaves failure empty, and classify_codex_failure turns that
            // into the unknown-failure text.
            const auto error = event.find("error");
            const std::string* message =
                error != event.end() ? string_member(*error, "message") : nullptr;
            failure = message != nullptr ? *message : std::string();
        } else if (*type == "turn.completed") {
            terminal = Terminal::Completed;
        } else if (*type == "item.completed") {
            const auto item = event.find("item");
            if (item == event.end()) {
                continue;
            }
            const std::string* item_type = string_member(*item, "type");
            const std::string* text = string_member(*item, "text");
            // Other item types leave the earlier answer in place.
            if (item_type != nullptr && *item_type == "agent_message" && text != nullptr) {
                agent_text = *text;
            }
        }
    }

    switch (terminal) {
        case Terminal::Completed:
            // Blankness is only tested here; an answer that passes keeps its surrounding white
            // space.
            if (!agent_text || core::is_blank(*agent_text)) {
                return core::err(other(std::string(kCodexEmptyAnswerText)));
            }
            return std::move(*agent_text);
        case Terminal::Failed:
            return core::err(classify_codex_failure(failure));
        case Terminal::None:
            break;
    }
    return core::err(other(std::string(kCodexNoResultText)));
}

// Searches the lowercased text for each needle in table order, and the first hit decides: a text
// with both "429 Too Many Requests" and "error sending request" is a UsageLimit. Needles must be
// written in lower case, or they can never match.
ResummaryError classify_codex_failure(std::string_view failure_text) {
    struct Pattern {
        std::string_view needle;
        Kind kind;
    };
    static constexpr Pattern kPatterns[] = {
        {"you've hit your usage limit", Kind::UsageLimit},
        {"out of credits", Kind::UsageLimit},
        {"spend cap", Kind::UsageLimit},
        {"429 too many requests", Kind::UsageLimit},
        {"401 unauthorized", Kind::Auth},
        {"403 forbidden", Kind::Auth},
        {"stream disconnected before completion", Kind::Connection},
        {"error sending request", Kind::Connection},
    };
    const std::string_view trimmed = core::trim_unicode(failure_text);
    const std::string lowered = core::ascii_lowercase(trimmed);
    for (const Pattern& pattern : kPatterns) {
        if (lowered.find(pattern.needle) == std::string::npos) {
            continue;
        }
        // Only a connection failure carries the tool's own words, in their original case; the
        // usage-limit and sign-in kinds go out with an empty message.
        if (pattern.kind == Kind::Connection) {
            return ResummaryError{Kind::Connection, std::string(trimmed)};
        }
        return ResummaryError{pattern.kind, {}};
    }
    if (trimmed.empty()) {
        return other(std::string(kCodexUnknownFailureText));
    }
    return other("Codex CLI: " + std::string(trimmed));
}

CodexCliClient::CodexCliClient(std::filesystem::path executable,
                               std::filesystem::path working_folder,
                               std::shared_ptr<const core::StopSignal> stop, CodexExecLimits limits)
    : executable_(std::move(executable)),
      working_folder_(std::move(working_folder)),
      stop_(std::move(stop)),
      limits_(limits) {}

// Blocks the calling thread during the run. By default the loop allows the child 600,000 ms, and
// its output may take 10,000 ms more after that.
core::Result<std::string, ResummaryError> CodexCliClient::resummarize(
    const std::string& system_instructions, const std::string& prompt, const std::string& model) {
    using platform::ChildStream;
    platform::ChildCommand command =
        codex_command(executable_, codex_exec_args(model, working_folder_));
    command.input = ChildStream::Pipe;
    command.output = ChildStream::Pipe;
    command.error = ChildStream::Pipe;
    auto child = platform::ChildProcess::start(command);
    if (!child) {
        return core::err(other(std::string(kCodexStartFailedPrefix) + child.error()));
    }
    // From here on every way out ends with the child gone: the object ends a running tree and
    // waits for the child when it goes.
    auto fed = child->feed_input(build_codex_stdin(system_instructions, prompt));
    auto output = child->read_output();
    // The error text is never used, but its pipe still needs a reader: a child that fills an
    // unread pipe blocks at its next write and would not end.
    auto discarded = child->read_error();
    if (!fed || !output || !discarded) {
        const std::string& reason =
            !fed ? fed.error() : (!output ? output.error() : discarded.error());
        child->kill_tree();
        return core::err(other(std::string(kCodexStartFailedPrefix) + reason));
    }

    // The steady clock keeps the limit correct when the system time is changed during a run.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto state = child->poll();
        if (!state) {
            child->kill_tree();
            return core::err(other(std::string(kCodexStatusFailedPrefix) + state.error()));
        }
        // The child's end is tested before the stop and the time limit, so a run that has already
        // finished still gets its answer when either comes in the same round.
        if (state->has_value()) {
            break;
        }
        // The stop signal is optional; without one only the child's end, a failed poll or the
        // limit leaves the loop.
        if (stop_ != nullptr && stop_->is_stop_requested()) {
            child->kill_tree();
            return core::err(ResummaryError{Kind::Stopped, {}});
        }
        if (std::chrono::steady_clock::now() - started >= limits_.run_limit) {
            child->kill_tree();
            return core::err(other(std::string(kCodexTimedOutText)));
        }
        std::this_thread::sleep_for(limits_.poll_interval);
    }

    // Stays empty when the output does not arrive in time, and parse_codex_events then answers
    // with kCodexNoResultText.
    std::string text;
    if (output->wait_for(limits_.output_wait) == std::future_status::ready) {
        text = core::utf8_lossy(output->get());
    } else {
        // Processes the tool left behind still hold the output open; they go too.
        child->kill_tree();
    }
    return parse_codex_events(text);
}

}  // namespace vellumtrack::app

// The re-summary engine "codex_cli": one `codex exec` run per note, the prompt on its standard
// input and its JSON-lines events on its standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_interfaces.hpp"
#include "result.hpp"
#include "service_wait.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kCodexStartFailedPrefix = "Codex CLI を起動できませんでした: ";
inline constexpr std::string_view kCodexStatusFailedPrefix =
    "Codex CLI の実行状態を確認できませんでした: ";
inline constexpr std::string_view kCodexNoResultText = "Codex CLI が結果を返さずに終了しました";
inline constexpr std::string_view kCodexEmptyAnswerText =
    "Codex CLI の応答に再要約結果が含まれていません";
inline constexpr std::string_view kCodexUnknownFailureText =
    "Codex CLI が理由不明のエラーで終了しました";

struct CodexExecLimits {
    std::chrono::milliseconds poll_interval{100};
    // No event line for this long ends a run; a tool that keeps reporting runs on to `run_limit`.
    std::chrono::milliseconds silence_limit{300'000};
    std::chrono::milliseconds run_limit{1'800'000};
    // How long the output may still take once the child itself has ended.
    std::chrono::milliseconds output_wait{10'000};
    // The whole small run asked when one note's failure proved nothing.
    std::chrono::milliseconds probe_limit{120'000};
    // No output for this long shows the run as waiting for the engine.
    std::chrono::milliseconds waiting_shown_after{core::kServiceSilenceShown};
};

// The trimmed instructions and the trimmed prompt, two line feeds between them when both are
// there; no line feed at the end.
std::string build_codex_stdin(std::string_view system_instructions, std::string_view prompt);

// "-m" only for a model that is not blank; the prompt is never an argument.
std::vector<std::string> codex_exec_args(std::string_view model,
                                         const std::filesystem::path& working_folder);

// What the tool's event stream said: the later of its turn ends, the last agent message, and
// whether the tool was left waiting for a network it cannot reach.
struct CodexEvents {
    enum class TurnEnd { None, Completed, Failed };
    TurnEnd turn_end = TurnEnd::None;
    std::string failure;  // Failed: the message, possibly empty
    std::optional<std::string> agent_text;
    std::optional<std::string> offline;  // the "waiting for network" event's message
};

CodexEvents read_codex_events(std::string_view output);

// The event of a tool that has lost the network: it tries again and again and never ends by
// itself. Nullopt for every other line.
std::optional<std::string> codex_offline_message(std::string_view line);

// The last agent message of a completed turn, untrimmed, or the classified failure.
core::Result<std::string, core::ResummaryError> parse_codex_events(std::string_view output);

// What a turn's failure text shows: a refused sign-in, a spent quota, an unknown model or a plan
// without Codex meet every request alike (the service's); a request too large for the model's
// context or refused for its content is the note's; a dropped stream, an overloaded service or a
// text not known here prove nothing by themselves. A refused sign-in says to run `codex login`.
core::ResummaryError classify_codex_failure(std::string_view failure_text);

// A tool that ended with a failing exit and no turn end never got to the request: it could not
// run (its interpreter missing, not signed in, its home not writable). Its reason is the error
// output's "Error:" line, else its last line; the failure is always the engine's.
core::ResummaryError codex_exit_failure(std::optional<int> exit_code,
                                        std::string_view error_output);

// Keeps nothing between calls. A stop requested while a run is going ends the run's whole
// process tree at the next poll; so does a tool that reports it is waiting for the network, or
// one that has printed no event line for the silence limit. Every failure of the tool itself (it
// cannot start, cannot reach the service) is the service's. Connection failures are answered in
// Japanese; the tool's own text goes to the log line.
class CodexCliClient final : public core::ResummaryClient {
  public:
    // `progress`, when given, hears while a run waits for a quiet tool; it must outlive the
    // client.
    CodexCliClient(std::filesystem::path executable, std::filesystem::path working_folder,
                   std::shared_ptr<const core::StopSignal> stop, CodexExecLimits limits = {},
                   core::RunProgress* progress = nullptr);

    core::Result<std::string, core::ResummaryError> resummarize(
        const std::string& system_instructions, const std::string& prompt,
        const std::string& model) override;
    // A minimal `exec` within the probe limit: success when the turn completes with an answer.
    core::Result<core::ProbeAnswer, core::ResummaryError> probe(const std::string& model) override;

    const std::filesystem::path& executable() const { return executable_; }
    const std::filesystem::path& working_folder() const { return working_folder_; }

  private:
    // The silence and the whole limit of one run.
    struct RunLimits {
        std::chrono::milliseconds silence;
        std::chrono::milliseconds whole;
    };

    core::Result<std::string, core::ResummaryError> run_exec(const std::string& system_instructions,
                                                             const std::string& prompt,
                                                             const std::string& model,
                                                             RunLimits limits);

    std::filesystem::path executable_;
    std::filesystem::path working_folder_;
    std::shared_ptr<const core::StopSignal> stop_;
    CodexExecLimits limits_;
    core::RunProgress* progress_;
};

}  // namespace vellumtrack::app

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

namespace vellumtrack::app {

inline constexpr std::string_view kCodexStartFailedPrefix = "Codex CLI を起動できませんでした: ";
inline constexpr std::string_view kCodexStatusFailedPrefix =
    "Codex CLI の実行状態を確認できませんでした: ";
inline constexpr std::string_view kCodexTimedOutText =
    "Codex CLI の応答が 10 分を超えたため打ち切りました";
inline constexpr std::string_view kCodexNoResultText = "Codex CLI が結果を返さずに終了しました";
inline constexpr std::string_view kCodexEmptyAnswerText =
    "Codex CLI の応答に再要約結果が含まれていません";
inline constexpr std::string_view kCodexUnknownFailureText =
    "Codex CLI が理由不明のエラーで終了しました";

struct CodexExecLimits {
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds run_limit{600'000};
    // How long the output may still take once the child itself has ended.
    std::chrono::milliseconds output_wait{10'000};
    // For the sign-in check that tells a run past its limit or a dropped stream on one note from
    // a tool that no longer works.
    std::chrono::milliseconds probe_limit{10'000};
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

// The failure texts that every request would meet (a signed-out tool, a spent quota, an
// overloaded service, an unknown model, an empty text) are marked as the engine's; only a
// request the service refuses for its own content, or a text not known here, is the note's. A
// refused sign-in says to run `codex login`.
core::ResummaryError classify_codex_failure(std::string_view failure_text);

// A tool that ended with a failing exit and no turn end never got to the request: it could not
// run (its interpreter missing, not signed in, its home not writable). Its reason is the error
// output's "Error:" line, else its last line; the failure is always the engine's.
core::ResummaryError codex_exit_failure(std::optional<int> exit_code,
                                        std::string_view error_output);

// Keeps nothing between calls. A stop requested while a run is going ends the run's whole
// process tree at the next poll; so does a tool that reports it is waiting for the network. Every
// failure of the tool itself (it cannot start, cannot reach the service) is the engine's, not the
// note's. A run past its limit or a stream dropped on its way is the note's own when the tool's
// sign-in check still answers within its short limit, else the engine's. Connection failures are
// answered in Japanese; the tool's own text goes to the log line.
class CodexCliClient final : public core::ResummaryClient {
  public:
    CodexCliClient(std::filesystem::path executable, std::filesystem::path working_folder,
                   std::shared_ptr<const core::StopSignal> stop, CodexExecLimits limits = {});

    core::Result<std::string, core::ResummaryError> resummarize(
        const std::string& system_instructions, const std::string& prompt,
        const std::string& model) override;

    const std::filesystem::path& executable() const { return executable_; }
    const std::filesystem::path& working_folder() const { return working_folder_; }

  private:
    core::Result<std::string, core::ResummaryError> run_exec(const std::string& system_instructions,
                                                             const std::string& prompt,
                                                             const std::string& model);
    core::ResummaryError judged(core::ResummaryError failure);

    std::filesystem::path executable_;
    std::filesystem::path working_folder_;
    std::shared_ptr<const core::StopSignal> stop_;
    CodexExecLimits limits_;
};

}  // namespace vellumtrack::app

// The re-summary engine "codex_cli": one `codex exec` run per note, the prompt on its standard
// input and its JSON-lines events on its standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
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
};

// The trimmed instructions and the trimmed prompt, two line feeds between them when both are
// there; no line feed at the end.
std::string build_codex_stdin(std::string_view system_instructions, std::string_view prompt);

// "-m" only for a model that is not blank; the prompt is never an argument.
std::vector<std::string> codex_exec_args(std::string_view model,
                                         const std::filesystem::path& working_folder);

// The last agent message of a completed turn, untrimmed, or the classified failure.
core::Result<std::string, core::ResummaryError> parse_codex_events(std::string_view output);

core::ResummaryError classify_codex_failure(std::string_view failure_text);

// Keeps nothing between calls. A stop requested while a run is going ends the run's whole
// process tree at the next poll.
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
    std::filesystem::path executable_;
    std::filesystem::path working_folder_;
    std::shared_ptr<const core::StopSignal> stop_;
    CodexExecLimits limits_;
};

}  // namespace vellumtrack::app

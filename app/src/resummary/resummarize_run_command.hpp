// The application's side of a re-summarisation run: the chosen engine made ready inside the run
// slot, the core run over the ledger, and the commands run_resummarization and
// inspect_codex_environment.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "codex_client.hpp"
#include "codex_discovery.hpp"
#include "command_dispatcher.hpp"
#include "openai_client.hpp"
#include "pipeline_interfaces.hpp"
#include "result.hpp"
#include "run_state.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kCodexWorkdirName = "codex-workdir";

inline constexpr std::string_view kTemplateNotFoundText =
    "選択された再要約テンプレートが見つかりません";
inline constexpr std::string_view kConfiguredCodexMissingText =
    "設定した Codex CLI の実行ファイルが見つかりません。設定画面でパスを確認してください。";
inline constexpr std::string_view kCodexNotFoundText =
    "Codex CLI が見つかりません。インストール後に設定画面で検出し直してください。";
inline constexpr std::string_view kDataFolderUnknownPrefix =
    "アプリデータフォルダを特定できませんでした: ";
inline constexpr std::string_view kCodexWorkdirFailedPrefix =
    "Codex CLI の作業フォルダを作成できませんでした: ";
inline constexpr std::string_view kOpenAiKeyMissingText = "OpenAI APIキーが設定されていません";
inline constexpr std::string_view kRunFailedPrefix = "処理の実行に失敗しました: ";
inline constexpr std::string_view kCodexInspectFailedText = "Codex CLI の検査に失敗しました。";

// What a run needs beyond the shared state. The defaults read the process environment afresh for
// every run and inspection.
struct ResummaryContext {
    std::filesystem::path config_folder;  // empty: could not be determined
    std::filesystem::path data_folder;    // empty: could not be determined
    std::function<CodexSearch()> codex_search = codex_search_from_environment;
    std::function<OpenAiEndpoint()> openai_endpoint = openai_endpoint_from_environment;
    CodexLoginLimits login_limits;
    CodexExecLimits exec_limits;
    CodexInspectLimits inspect_limits;
};

// The engine of one run and the model handed to it with every request.
struct PreparedResummaryClient {
    std::unique_ptr<core::ResummaryClient> client;
    std::string model;
};

// Called inside the run slot: for Codex this finds the tool, checks its sign-in (a child
// process, up to its own time limit) and creates the working folder; for OpenAI it reads the
// stored key. The Codex client ends its tool early when `stop` is set. `progress`, when given,
// hears while a request waits for a quiet engine; it must outlive the client.
core::Result<PreparedResummaryClient, std::string> prepare_resummary_client(
    const ResummaryContext& context, AppState& state, const core::AppSettings& settings,
    const StopFlag& stop, core::RunProgress* progress = nullptr);

// Blocks for as long as the run takes. Settings, the template and the output folder are checked
// before the slot is claimed; the slot is freed on every way out, and the ledger is held only
// around the core run.
core::Result<core::ResummarizeRunSummary, std::string> run_resummarization_pipeline(
    const ResummaryContext& context, AppState& state);

// The pipeline, with a failure that escaped it as an exception answered as kRunFailedPrefix and
// its text. The command and the scheduled run both go through here.
core::Result<core::ResummarizeRunSummary, std::string> run_resummarization_task(
    const ResummaryContext& context, AppState& state);

// The run's summary as the page reads it: outcomes are "completed" or "failed", a failed one with
// its category.
answers::ResummarizeRunSummary resummarize_run_summary_answer(
    const core::ResummarizeRunSummary& summary);

// run_resummarization and inspect_codex_environment. Both run for minutes at worst, so the
// dispatcher's tasks must run where blocking is allowed. `state` must outlive every task.
void register_resummary_commands(CommandDispatcher& dispatcher, AppState& state,
                                 ResummaryContext context);

// As above with the environment's Codex search and OpenAI endpoint. `data_folder` is the
// per-user data folder (the ledger's); the Codex working folder is made inside it.
void register_resummary_commands(CommandDispatcher& dispatcher, AppState& state,
                                 std::filesystem::path config_folder,
                                 std::filesystem::path data_folder);

}  // namespace vellumtrack::app

// The re-summarisation run: each exported note's text goes through a re-summary engine with the
// selected prompt template, and the answer is written as a Markdown file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vellumtrack::core {

// Followed by what the user reads for the failed write (io_failure_message).
inline constexpr std::string_view kResummaryFolderAbortPrefix =
    "再要約の出力フォルダに書き込めないため、以降のノートの処理を中断しました: ";

// Followed by what the user reads for the failed read (io_failure_message): the folder or the
// drive that holds the exported texts is gone.
inline constexpr std::string_view kExportFolderAbortPrefix =
    "エクスポートTXTのフォルダを読み込めないため、以降のノートの処理を中断しました: ";

// Followed by the display text of the engine's failure.
inline constexpr std::string_view kResummaryEngineAbortPrefix =
    "再要約エンジンを利用できないため、以降のノートの処理を中断しました: ";

// Exported, waiting to retry its re-summary, or left in resummarizing by a run that never
// finished it. ProcessingLedger::count_resummarize_eligible counts the same rows in SQL.
bool is_resummarize_eligible(const NoteRecord& record);

// Runs while the caller holds the ledger; reads the stop signal before each eligible note only.
// Any ledger error ends the run with that error. A note pays an attempt only for a failure shown
// to be its own: by the engine's answer, by the next note's answer, or by the engine answering
// its probe, which is asked when two notes in a row fail without proof or the last one does. A
// probe that fails too is an outage that costs no note an attempt; one that answers only once the
// engine changed how it asks has every note set aside asked again.
LedgerResult<ResummarizeRunSummary> resummarize_notes(
    ResummaryClient& client, ProcessingLedger& ledger, Clock& clock,
    const std::filesystem::path& output_folder, std::string_view file_name_template,
    const ResummaryTemplate& resummary_template, const std::string& model, const StopSignal& stop,
    RunProgress& progress);

// The scheduled run's history line about failed re-summaries; none when nothing failed.
std::optional<std::string> scheduled_resummary_detail(const ResummarizeRunSummary& summary);

}  // namespace vellumtrack::core

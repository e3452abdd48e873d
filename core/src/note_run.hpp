// The HiNotes run: one pass over the notes HiNotes lists (and the unfinished ones it no longer
// lists), bringing each to the ledger state exported with its text file written; and its preview.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "work_list.hpp"

namespace vellumtrack::core {

inline constexpr std::string_view kLoginLostAbortReason =
    "HiNotesへのログインが確認できないため、以降のノートの処理を中断しました";
inline constexpr std::string_view kWindowClosedAbortReason =
    "HiNotesウィンドウが閉じられたため、以降のノートの処理を中断しました";
// Followed by why the site's pages do not load.
inline constexpr std::string_view kSiteUnreachableAbortPrefix =
    "HiNotesに接続できないため、以降のノートの処理を中断しました: ";
// Followed by what HiNotes answered for the note known to open, which the run opened again when
// two notes in a row failed while the note list showed.
inline constexpr std::string_view kKnownNoteFailsAbortPrefix =
    "HiNotesで開けていたノートも開けないため、以降のノートの処理を中断しました: ";
// Followed by the last note's failure, when notes kept failing and no note was known to open to
// tell whether HiNotes or the notes were at fault.
inline constexpr std::string_view kNothingKnownAbortPrefix =
    "HiNotesで開けることを確かめられるノートがないため、以降のノートの処理を中断しました: ";
// Followed by why HiNotes as a whole cannot be used.
inline constexpr std::string_view kServiceAbortPrefix =
    "HiNotesを利用できないため、以降のノートの処理を中断しました: ";
// Followed by what the user reads for the failed write (io_failure_message).
inline constexpr std::string_view kOutputFolderAbortPrefix =
    "出力フォルダに書き込めないため、以降のノートの処理を中断しました: ";

// The reason on a note whose page no longer opens while HiNotes lists another note under its
// label: deleted in HiNotes, its recording perhaps uploaded again.
inline constexpr std::string_view kVanishedNoteMessage =
    "HiNotesにこのノートはもうありません（HiNotesで削除されたか、録音がアップロードし直されました"
    "）";

// An export whose download holds no text.
inline constexpr std::string_view kEmptyExportText = "エクスポートが空でした";

// The rows of the list whose note did not open, named for the user (the first few); empty when
// there are none.
std::string unopened_rows_text(std::span<const std::string> labels);

// Runs while the caller holds the ledger; reads the stop signal while listing and before each
// note.
Result<HinotesRunSummary, RunNotesError> run_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   Clock& clock,
                                                   const std::filesystem::path& output_root,
                                                   const HiNotesSummaryConditions& conditions,
                                                   std::uint32_t limit,
                                                   std::string_view file_name_template,
                                                   const StopSignal& stop, RunProgress& progress);

// Registers every listed note as detected (stamped `now_ms`) and answers how many notes still
// need HiNotes work.
Result<std::uint32_t, RunNotesError> preview_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   std::int64_t now_ms);

}  // namespace vellumtrack::core

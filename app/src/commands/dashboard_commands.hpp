// The dashboard's commands: the run slot with the newest ledger rows, the quick half of the run
// checklist, and opening the folder of a note's output files. A run holds the ledger for minutes,
// so none of them ever waits for the ledger lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kNoteNotFoundText = "対象のノートが見つかりません";
inline constexpr std::string_view kNoFolderToOpenText = "開けるフォルダがありません";
inline constexpr std::string_view kLedgerBusyForFolderText =
    "処理の実行中は出力フォルダを開けません。処理が終わってからもう一度お試しください";
inline constexpr std::string_view kFolderMissingPrefix = "フォルダが見つかりません: ";

// The history tab shows this many rows, newest change first; the ledger is never read further.
inline constexpr std::uint32_t kDashboardNoteLimit = 20;

struct RunStatus {
    bool is_running = false;
    std::optional<std::string> current_stage;
    std::uint32_t processed_in_run = 0;
    std::optional<std::uint32_t> target_in_run;
    std::optional<std::string> current_note;
    std::optional<std::uint64_t> wait_until_ms;
    bool waiting_for_service = false;
};

// Copied out under the run-state lock, which is held only briefly by everybody.
core::Result<RunStatus, std::string> read_run_status(RunSlot& slot);

// One ledger row as the dashboard shows it.
answers::DashboardNote to_dashboard_note(const core::NoteRecord& record);

// The run slot and the ledger's newest rows: `notes` holds the kDashboardNoteLimit newest rows, or
// none while another operation holds the ledger.
core::Result<answers::DashboardState, std::string> dashboard_state(AppState& state);

// The quick half of the run checklist, with `hinotes_unfinished_count` (the notes the ledger
// leaves for a HiNotes run); the counts are none while another operation holds the ledger.
core::Result<answers::RunPreviewLight, std::string> run_preview_light(
    const std::filesystem::path& config_folder, AppState& state);

// The folder that holds a note's output: the re-summary file's, else the exported file's, else
// the recorded output folder; none when nothing is recorded.
std::optional<std::filesystem::path> note_output_folder(const core::NoteRecord& record);

// Opens a folder with the system shell; the error is the opener's text.
using OpenFolderFunction = std::function<core::Status<std::string>(const std::filesystem::path&)>;

// Tries the ledger lock once and answers at once while a run holds it: this runs on the main
// thread, which a run needs for its page scripts. Only an existing folder is handed on, so the
// shell never runs a file in its place.
core::Status<std::string> open_output_folder(AppState& state, const std::string& note_id,
                                             const OpenFolderFunction& open_folder);

// get_dashboard_state, get_run_preview_light and open_output_folder. `state` must outlive the
// dispatcher and its tasks.
void register_dashboard_commands(CommandDispatcher& dispatcher, AppState& state,
                                 std::filesystem::path config_folder,
                                 OpenFolderFunction open_folder);

}  // namespace vellumtrack::app

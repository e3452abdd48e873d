// The application side of the HiNotes run and of the operations around it: the manual and
// scheduled run with its initial wait, the sign-in check, the HiNotes preview, opening and closing
// the HiNotes window, the finish notice's title, and the commands over them. Nothing here knows
// the window toolkit: the window comes in as a HinotesPage.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "hinotes_driver.hpp"
#include "hinotes_page.hpp"
#include "hinotes_protocol.hpp"
#include "pipeline_interfaces.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kLoggedIn = "logged-in";
inline constexpr std::string_view kLoggedOut = "logged-out";
inline constexpr std::string_view kLoginUnknown = "unknown";
// The page in the window did not come: the sign-in cannot be told while HiNotes does not answer.
inline constexpr std::string_view kHinotesUnreachable = "unreachable";

inline constexpr std::string_view kCloseWaitFailedPrefix =
    "HiNotesウィンドウのクローズ待機に失敗しました: ";
inline constexpr std::string_view kCloseNotConfirmedText =
    "HiNotesウィンドウのクローズ完了を確認できませんでした";
inline constexpr std::string_view kLoginCheckFailedPrefix = "ログイン状態の判定に失敗しました: ";

inline constexpr std::uint32_t kUnlimitedNotes = 4294967295U;

// Everything the HiNotes operations work with. The references must outlive every command task.
struct HinotesServices {
    AppState& state;
    HinotesPage& page;
    Pacing& pacing;
    std::filesystem::path config_folder;  // empty: could not be determined
    std::string address;                  // the HiNotes root ending in "/"; empty: unreadable
    DriverTimings timings;
    std::chrono::milliseconds wait_step{1'000};  // one step of the run's initial wait
    std::chrono::milliseconds close_poll{50};
    std::chrono::milliseconds close_limit{10'000};
};

// Blocks for as long as the run takes: reads the settings, claims the slot, waits the configured
// minutes (a stop ends the wait early), then runs the HiNotes run under the ledger lock.
core::Result<core::HinotesRunSummary, std::string> run_hinotes_pipeline(
    const HinotesServices& services);

// The pipeline, with a failure that escaped it as an exception answered as "処理の実行に失敗しま
// した: {}". The command and the scheduled run both go through here.
core::Result<core::HinotesRunSummary, std::string> run_hinotes_processing_task(
    const HinotesServices& services);

// The run's summary as the page reads it: outcomes are "exported" or "failed", a failed one with
// its category.
answers::HinotesRunSummary hinotes_run_summary_answer(const core::HinotesRunSummary& summary);

// "logged-in", "logged-out" or "unknown" for a page phase.
std::string_view login_state_for_phase(hinotes_protocol::Phase phase);

// The sign-in state of the page in the window "hinotes"; "unreachable" when that page did not
// load, "unknown" whenever it cannot be told otherwise (no window, the slot taken, no answer).
std::string detect_login_blocking(const HinotesServices& services);

struct HinotesPreview {
    std::uint32_t eligible_count = 0;
    std::vector<std::string> template_labels;
};

// Lists the notes, registers them in the ledger, counts those a run would still take up and reads
// the template choices the page offers.
core::Result<HinotesPreview, std::string> preview_hinotes_blocking(const HinotesServices& services);

answers::RunPreviewHinotes run_preview_hinotes_answer(const HinotesPreview& preview);

// The title of the notice at the end of a manual run, by the outcome the front end gives.
std::string_view manual_run_notification_title(std::string_view outcome);

// Asks the window "hinotes" to close and waits until it is gone; null at once without a window.
core::Status<std::string> close_hinotes_window(const HinotesServices& services);

// Looks at once, then every `close_poll`, until the window "hinotes" is gone or `close_limit`
// has passed.
core::Status<std::string> wait_hinotes_window_closed(const HinotesServices& services);

// Shows the notice; never fails.
using NotifyFunction = std::function<void(const std::string& title, const std::string& body)>;

// open_hinotes, close_hinotes, run_hinotes_processing, detect_login_state,
// get_run_preview_hinotes and notify_manual_run_finished, which keeps the run's end in the ledger
// for later dashboards, shows the notice and answers the end to the page. The task commands block
// for minutes, so the dispatcher's tasks must run where blocking is allowed.
void register_hinotes_run_commands(CommandDispatcher& dispatcher,
                                   std::shared_ptr<const HinotesServices> services,
                                   NotifyFunction notify);

}  // namespace vellumtrack::app

// The single run slot: at most one long operation (a run, the sign-in check, the preview) at a
// time, with its stage, current note, progress count and the shared stop flag. Also the adapters
// through which the core runs report progress and see a stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guarded.hpp"
#include "pipeline_interfaces.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kRunBusyText = "すでに処理を実行中です";

inline constexpr std::string_view kStageHinotesWait = "hinotes-wait";
inline constexpr std::string_view kStageHinotes = "hinotes";
inline constexpr std::string_view kStageExport = "export";
inline constexpr std::string_view kStageResummarize = "resummarize";
inline constexpr std::string_view kStageDetectLogin = "detect-login";
inline constexpr std::string_view kStagePreview = "preview";

// One flag for the life of the application, shared with every holder of the slot.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct RunState {
    bool busy = false;
    bool is_running = false;  // the holder is shown to the user as a run
    std::optional<std::string> current_stage;
    std::optional<std::string> current_note;
    std::uint32_t processed_in_run = 0;  // saturates
    // How many notes the current stage works on, once it knows; a new stage forgets it.
    std::optional<std::uint32_t> target_in_run;
    // While the run waits before its HiNotes work: when the wait ends, in Unix milliseconds.
    std::optional<std::uint64_t> wait_until_ms;
    // The service of the current stage has gone quiet (service_wait.hpp); kept across stages,
    // as the one who set it clears it.
    bool waiting_for_service = false;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // Called by end_run, outside the lock, each time the slot has been freed; kept for the life
    // of the application.
    std::function<void()> on_freed;
};

using RunSlot = Guarded<RunState>;

// Takes the slot and clears the stop flag; answers a share of the flag, kRunBusyText while the
// slot is taken (the flag keeps its value), or kRunStateLockFailedText.
core::Result<StopFlag, std::string> begin_run(RunSlot& slot, std::string_view stage, bool hidden);

// While the slot is taken; otherwise, or with an unusable lock, nothing happens. A new stage
// ends the wait and forgets the target.
void set_run_stage(RunSlot& slot, std::string_view stage);

// Announces the end of the wait before the HiNotes work; same conditions as set_run_stage.
void set_run_wait_until(RunSlot& slot, std::uint64_t wait_until_ms);

// Frees the slot and clears its fields, then tells on_freed; the stop flag and on_freed keep
// their values. Nothing happens with an unusable lock.
void end_run(RunSlot& slot);

// Sets the stop flag whether or not the slot is taken (the next begin_run clears it).
core::Status<std::string> request_stop(RunSlot& slot);

// Calls end_run when the holder leaves its scope, on every way out.
class EndRunGuard {
  public:
    explicit EndRunGuard(RunSlot& slot) : slot_(&slot) {}
    EndRunGuard(const EndRunGuard&) = delete;
    EndRunGuard& operator=(const EndRunGuard&) = delete;
    ~EndRunGuard() { end_run(*slot_); }

  private:
    RunSlot* slot_;
};

// The pipelines' view of the stop flag: a plain atomic read, never waiting, never resetting.
class StopFlagSignal final : public core::StopSignal {
  public:
    explicit StopFlagSignal(StopFlag flag) : flag_(std::move(flag)) {}
    bool is_stop_requested() const override { return flag_->load(); }

  private:
    StopFlag flag_;
};

// A run's progress written into the slot. Reports after the slot was freed, or with an unusable
// lock, change nothing and are never reported back to the run.
class RunSlotProgress final : public core::RunProgress {
  public:
    explicit RunSlotProgress(RunSlot& slot) : slot_(&slot) {}
    void set_stage(std::string_view stage) override;
    void note_processed() override;
    void set_current_note(std::optional<std::string> label) override;
    void set_target(std::uint32_t notes) override;
    void set_waiting(bool waiting) override;

  private:
    RunSlot* slot_;
};

}  // namespace vellumtrack::app

/*
 * Keeps one shared record of the long operation under way: begin_run claims it and hands out the
 * stop flag, the setters update it, and end_run clears it for the next claim. Each function locks
 * the slot only for its own short step, so no lock is held for the length of a run. The setters
 * write only while `busy` is true, so a report that arrives in a free slot leaves no old progress
 * there.
 */
#include "run_state.hpp"

#include <limits>

namespace vellumtrack::app {

core::Result<StopFlag, std::string> begin_run(RunSlot& slot, std::string_view stage, bool hidden) {
    auto state = slot.lock();
    if (!state) {
        return core::err(std::string(kRunStateLockFailedText));
    }
    RunState& run = **state;
    if (run.busy) {
        return core::err(std::string(kRunBusyText));
    }
    run.busy = true;
    run.is_running = !hidden;
    run.current_stage = std::string(stage);
    run.processed_in_run = 0;
    run.target_in_run.reset();
    run.current_note.reset();
    run.wait_until_ms.reset();
    run.waiting_for_service = false;
    // Lowered under the same lock that sets `busy`: a stop asked for before this claim is dropped,
    // and one asked for after it reaches the new run.
    run.stop->store(false);
    return run.stop;
}

void set_run_stage(RunSlot& slot, std::string_view stage) {
    if (auto state = slot.lock(); state && (*state)->busy) {
        (*state)->current_stage = std::string(stage);
        (*state)->wait_until_ms.reset();
        (*state)->target_in_run.reset();
    }
}

void set_run_wait_until(RunSlot& slot, std::uint64_t wait_until_ms) {
    if (auto state = slot.lock(); state && (*state)->busy) {
        (*state)->wait_until_ms = wait_until_ms;
    }
}

void end_run(RunSlot& slot) {
    // Copied under the lock but called after the block below has released it, so the callback may
    // use the slot itself, for example to begin another run.
    std::function<void()> freed;
    if (auto state = slot.lock()) {
        RunState& run = **state;
        run.busy = false;
        run.is_running = false;
        run.current_stage.reset();
        run.processed_in_run = 0;
        run.target_in_run.reset();
        run.current_note.reset();
        run.wait_until_ms.reset();
        run.waiting_for_service = false;
        freed = run.on_freed;
    }
    if (freed) {
        freed();
    }
}

core::Status<std::string> request_stop(RunSlot& slot) {
    auto state = slot.lock();
    if (!state) {
        return core::err(std::string(kRunStateLockFailedText));
    }
    (*state)->stop->store(true);
    return {};
}

void RunSlotProgress::set_stage(std::string_view stage) {
    set_run_stage(*slot_, stage);
}

void RunSlotProgress::note_processed() {
    if (auto state = slot_->lock(); state && (*state)->busy) {
        std::uint32_t& count = (*state)->processed_in_run;
        // At 4294967295 the count stays put, as one more step would wrap it round to 0.
        if (count < std::numeric_limits<std::uint32_t>::max()) {
            ++count;
        }
    }
}

void RunSlotProgress::set_current_note(std::optional<std::string> label) {
    if (auto state = slot_->lock(); state && (*state)->busy) {
        (*state)->current_note = std::move(label);
    }
}

void RunSlotProgress::set_target(std::uint32_t notes) {
    if (auto state = slot_->lock(); state && (*state)->busy) {
        (*state)->target_in_run = notes;
    }
}

void RunSlotProgress::set_waiting(bool waiting) {
    if (auto state = slot_->lock(); state && (*state)->busy) {
        (*state)->waiting_for_service = waiting;
    }
}

}  // namespace vellumtrack::app

/*
 * Checks the slot that admits one operation at a time, and the clock helpers. begin_run takes the
 * slot and hands out the stop flag, request_stop raises that flag, progress calls write to the
 * state only while the slot is taken, and end_run frees it. Once an exception has poisoned the
 * slot's lock, begin and stop answer an error and the remaining calls return quietly. The clock
 * tests pin the rounding, the floor at the epoch and the form of the local stamp.
 */
#include "run_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "system_clock.hpp"

namespace vellumtrack::app {
namespace {

// Returns a copy and releases the lock on return, so the caller can go on to other slot calls. If
// the lock fails, the test is marked as failed and a default state is returned.
RunState snapshot(RunSlot& slot) {
    auto state = slot.lock();
    EXPECT_TRUE(state.ok());
    return state ? **state : RunState{};
}

TEST(RunSlot, BeginTakesTheSlotAndASecondOperationIsRefused) {
    RunSlot slot;
    auto preview = begin_run(slot, kStagePreview, /*hidden=*/true);
    ASSERT_TRUE(preview.ok());
    RunState taken = snapshot(slot);
    EXPECT_TRUE(taken.busy);
    // A hidden run is busy without counting as running, and the begin below is still refused, so
    // busy decides who may enter.
    EXPECT_FALSE(taken.is_running);
    EXPECT_EQ(taken.current_stage, "preview");

    // The flag is raised before the refused begin because a successful begin clears it; a refusal
    // that cleared it too would lose the stop meant for the current holder.
    ASSERT_TRUE(request_stop(slot).ok());
    auto run = begin_run(slot, kStageHinotesWait, /*hidden=*/false);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "すでに処理を実行中です");
    EXPECT_TRUE((*preview)->load()) << "a refused begin leaves the flag alone";
    EXPECT_EQ(snapshot(slot).current_stage, "preview");

    end_run(slot);
    auto shown = begin_run(slot, kStageHinotesWait, /*hidden=*/false);
    ASSERT_TRUE(shown.ok());
    EXPECT_TRUE(snapshot(slot).is_running);
    EXPECT_EQ(*shown, *preview) << "one flag for the life of the application";
}

TEST(RunSlot, AStopReachesTheHolderAndIsClearedByTheNextBegin) {
    RunSlot slot;
    auto flag = begin_run(slot, kStageHinotesWait, false);
    ASSERT_TRUE(flag.ok());
    // One signal serves the whole test: it keeps following later runs because each begin reuses
    // the same flag.
    StopFlagSignal signal(*flag);
    EXPECT_FALSE(signal.is_stop_requested());
    ASSERT_TRUE(request_stop(slot).ok());
    EXPECT_TRUE(signal.is_stop_requested());
    EXPECT_TRUE(signal.is_stop_requested()) << "reading never resets";
    end_run(slot);
    EXPECT_TRUE(signal.is_stop_requested()) << "end_run keeps the flag";

    ASSERT_TRUE(begin_run(slot, kStageResummarize, false).ok());
    EXPECT_FALSE(signal.is_stop_requested());
    end_run(slot);

    // Pressed while nothing runs: no effect on the next operation.
    ASSERT_TRUE(request_stop(slot).ok());
    ASSERT_TRUE(begin_run(slot, kStageDetectLogin, true).ok());
    EXPECT_FALSE(signal.is_stop_requested());
}

TEST(RunSlot, ProgressChangesOnlyATakenSlotAndEndClearsIt) {
    RunSlot slot;
    RunSlotProgress progress(slot);
    // Nothing has begun yet, so these calls must leave the state at its defaults.
    progress.set_stage(kStageExport);
    progress.note_processed();
    progress.set_current_note("early");
    set_run_stage(slot, kStageExport);
    EXPECT_FALSE(snapshot(slot).busy);
    EXPECT_EQ(snapshot(slot).current_stage, std::nullopt);
    EXPECT_EQ(snapshot(slot).processed_in_run, 0u);
    EXPECT_EQ(snapshot(slot).current_note, std::nullopt);

    ASSERT_TRUE(begin_run(slot, kStageHinotesWait, false).ok());
    progress.set_stage(kStageHinotes);
    progress.set_current_note("2024-05-01 10:00 rec.hda");
    progress.set_target(2);
    progress.note_processed();
    progress.note_processed();
    RunState during = snapshot(slot);
    EXPECT_EQ(during.target_in_run, 2u);
    EXPECT_EQ(during.current_stage, "hinotes");
    EXPECT_EQ(during.current_note, "2024-05-01 10:00 rec.hda");
    EXPECT_EQ(during.processed_in_run, 2u);
    progress.set_current_note(std::nullopt);
    EXPECT_EQ(snapshot(slot).current_note, std::nullopt);
    // The next stage works on other notes.
    progress.set_stage(kStageResummarize);
    // The target of 2 belonged to the previous stage; set_stage drops it, so a target has to be
    // set after the stage, not before.
    EXPECT_EQ(snapshot(slot).target_in_run, std::nullopt);
    progress.set_target(5);

    {
        // The inner scope releases this holder before note_processed needs the slot.
        auto state = slot.lock();
        ASSERT_TRUE(state.ok());
        (*state)->processed_in_run = std::numeric_limits<std::uint32_t>::max() - 1;
    }
    progress.note_processed();
    progress.note_processed();
    // From the maximum minus 1, the first call reaches the maximum and the second stays there
    // instead of wrapping to 0.
    EXPECT_EQ(snapshot(slot).processed_in_run, std::numeric_limits<std::uint32_t>::max());

    end_run(slot);
    // Progress that arrives after the end must not leak into the freed slot.
    progress.set_current_note("late");
    progress.note_processed();
    RunState after = snapshot(slot);
    EXPECT_FALSE(after.busy);
    EXPECT_FALSE(after.is_running);
    EXPECT_EQ(after.current_stage, std::nullopt);
    EXPECT_EQ(after.current_note, std::nullopt);
    EXPECT_EQ(after.processed_in_run, 0u);
    EXPECT_EQ(after.target_in_run, std::nullopt);
}

TEST(RunSlot, AnUnusableLockRefusesBeginAndStopAndSilencesTheRest) {
    RunSlot slot;
    ASSERT_TRUE(begin_run(slot, kStageHinotes, false).ok());
    try {
        // The holder is alive when the exception is thrown, and its unwinding poisons the lock.
        auto state = slot.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    auto begun = begin_run(slot, kStageHinotesWait, false);
    ASSERT_FALSE(begun.ok());
    // The slot was still taken as well, but the lock failure is what gets reported, since the
    // state cannot be read.
    EXPECT_EQ(begun.error(), "実行状態のロックに失敗しました");
    auto stopped = request_stop(slot);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "実行状態のロックに失敗しました");

    RunSlotProgress progress(slot);
    progress.set_stage(kStageExport);
    progress.note_processed();
    progress.set_current_note("x");
    set_run_stage(slot, kStageExport);
    end_run(slot);
    // end_run does not repair a poisoned lock, so later begins keep failing.
    EXPECT_EQ(begin_run(slot, kStagePreview, true).error(), "実行状態のロックに失敗しました");
}

TEST(RunSlot, EndRunGuardFreesTheSlotOnEveryWayOut) {
    RunSlot slot;
    try {
        ASSERT_TRUE(begin_run(slot, kStageResummarize, false).ok());
        // Created only after begin succeeded, so it frees a slot that this scope really took.
        EndRunGuard release(slot);
        throw std::runtime_error("the holder's work fails");
    } catch (const std::runtime_error&) {
    }
    // The guard frees the slot during unwinding; had that poisoned the lock or left the slot busy,
    // this begin would fail.
    EXPECT_TRUE(begin_run(slot, kStageHinotesWait, false).ok());
}

TEST(SystemClock, MillisecondsRoundDownAndStopAtTheEpoch) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    // One millisecond before the epoch gives 0, not -1.
    EXPECT_EQ(unix_ms_at(epoch - milliseconds(1)), 0);
    EXPECT_EQ(unix_ms_at(epoch), 0);
    // The trailing 999'999 nanoseconds are dropped, not rounded up to 124. The cast is needed
    // because the tick of system_clock differs between platforms.
    EXPECT_EQ(unix_ms_at(epoch + std::chrono::duration_cast<system_clock::duration>(
                                     nanoseconds(1'700'000'000'123'999'999))),
              1'700'000'000'123);
    SystemClock clock;
    EXPECT_GT(clock.now_ms(), 1'700'000'000'000);
}

TEST(SystemClock, LocalStampIsFifteenCharactersOfLocalTime) {
    ::setenv("TZ", "JST-9", 1);  // POSIX form: needs no time-zone database
    ::tzset();
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1'714'569'605)};
    // The instant is 13:20:05 in UTC. In POSIX form "JST-9" lies nine hours east of UTC, which
    // gives 22:20:05.
    EXPECT_EQ(local_stamp_at(at), "20240501-222005");
    EXPECT_EQ(SystemClock().local_stamp().size(), 15u);
}

}  // namespace
}  // namespace vellumtrack::app

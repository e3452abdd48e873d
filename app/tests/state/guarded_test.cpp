/*
 * Checks that every attempt to take the lock gives either a live holder, whose value is reached
 * with a double dereference, or a LockFailure. Poisoned follows an exception that unwound through
 * a holder and lasts, while Busy only means that another holder is alive at that moment.
 */
#include "guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vellumtrack::app {
namespace {

TEST(Guarded, AnExceptionLeavingAHolderMakesTheLockUnusableForGood) {
    Guarded<int> value(1);
    try {
        auto held = value.lock();
        ASSERT_TRUE(held.ok());
        **held = 2;
        throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    // The second round shows that a refused attempt does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = value.lock();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), LockFailure::Poisoned);
        auto tried = value.try_lock();
        ASSERT_FALSE(tried.ok());
        EXPECT_EQ(tried.error(), LockFailure::Poisoned);
    }
}

TEST(Guarded, ANormalReleaseOrAnExceptionThatWasAlreadyInFlightPoisonsNothing) {
    Guarded<int> value(1);
    {
        auto held = value.lock();
        ASSERT_TRUE(held.ok());
        **held = 2;
    }
    // A holder that takes and releases the lock while an unrelated exception unwinds.
    struct LocksWhileUnwinding {
        Guarded<int>* value;
        ~LocksWhileUnwinding() {
            // This holder is both created and released while an exception unwinds, so only an
            // exception that starts during a holder's life may poison.
            auto held = value->lock();
            if (held) {
                **held += 1;
            }
        }
    };
    try {
        LocksWhileUnwinding unwinding{&value};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    auto held = value.lock();
    ASSERT_TRUE(held.ok());
    // 2 from the first holder plus 1 added during the unwinding.
    EXPECT_EQ(**held, 3);
}

TEST(Guarded, TryLockReportsAHeldLockAsBusyWithoutWaiting) {
    Guarded<int> value(0);
    auto held = value.lock();
    ASSERT_TRUE(held.ok());
    std::thread other([&] {
        auto tried = value.try_lock();
        ASSERT_FALSE(tried.ok());
        EXPECT_EQ(tried.error(), LockFailure::Busy);
    });
    // held outlives the join, so a try_lock that waited for the release would hang here.
    other.join();
}

}  // namespace
}  // namespace vellumtrack::app

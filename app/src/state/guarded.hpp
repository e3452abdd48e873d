// A value behind a mutex that becomes unusable once a holder has left by an exception: whatever
// that holder was changing may be half done, so nobody may see the value again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace vellumtrack::app {

// What callers answer for each lock of the application state once it is unusable.
inline constexpr std::string_view kLedgerLockFailedText =
    "処理履歴データベースのロックに失敗しました";
inline constexpr std::string_view kRunStateLockFailedText = "実行状態のロックに失敗しました";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

enum class LockFailure {
    Poisoned,  // a holder left by an exception; the lock stays unusable for good
    Busy,      // try_lock only: someone else holds it
};

template <class T>
class Guarded {
  public:
    // Access to the value while the lock is held; the lock is released when it goes.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Leaving by an exception that was not already in flight when the lock was taken.
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Guarded;
        Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner),
              lock_(std::move(lock)),
              exceptions_at_entry_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock.
    core::Result<Guard, LockFailure> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        return guard_unless_poisoned(std::move(held));
    }

    // Never waits.
    core::Result<Guard, LockFailure> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) {
            return core::err(LockFailure::Busy);
        }
        return guard_unless_poisoned(std::move(held));
    }

    bool is_poisoned() const { return poisoned_.load(); }

  private:
    core::Result<Guard, LockFailure> guard_unless_poisoned(std::unique_lock<std::mutex> held) {
        if (poisoned_.load()) {
            return core::err(LockFailure::Poisoned);
        }
        return Guard(*this, std::move(held));
    }

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace vellumtrack::app

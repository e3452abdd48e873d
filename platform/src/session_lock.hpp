// Whether the user's desktop session is locked, as logind knows it.
#pragma once

#include <string>

#include "result.hpp"

namespace vellumtrack::platform {

class SessionLockCheck {
  public:
    virtual ~SessionLockCheck() = default;
    // Failure: the answer could not be had; the text names the cause.
    virtual core::Result<bool, std::string> is_locked() = 0;
};

// Reads LockedHint of logind's session "auto": the caller's own session, or the user's graphical
// session when the caller runs outside one (as a program started by a user timer does). Blocks
// for at most a few seconds; callable from any thread.
class LogindSessionLock final : public SessionLockCheck {
  public:
    // An empty address means the system bus.
    explicit LogindSessionLock(std::string bus_address = {});

    core::Result<bool, std::string> is_locked() override;

  private:
    std::string bus_address_;
};

}  // namespace vellumtrack::platform

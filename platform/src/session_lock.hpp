// Whether the user's desktop session is locked: logind's answer first, then the desktop's screen
// saver, for the sessions whose locker never tells logind.
#pragma once

#include <memory>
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

// Asks org.freedesktop.ScreenSaver.GetActive on the session bus, which GNOME, KDE and the lockers
// that follow xscreensaver's interface answer. Starts no screen saver by asking. Blocks for at
// most a few seconds; callable from any thread.
class ScreenSaverLock final : public SessionLockCheck {
  public:
    // An empty address means the session bus.
    explicit ScreenSaverLock(std::string bus_address = {});

    core::Result<bool, std::string> is_locked() override;

  private:
    std::string bus_address_;
};

// Locked when logind says so; otherwise, also when logind cannot answer, as the screen saver
// says (several X11 window managers and lockers never set LockedHint). Unlocked when logind
// answers unlocked and the screen saver does not answer; fails only when neither answers.
class DesktopSessionLock final : public SessionLockCheck {
  public:
    DesktopSessionLock(std::unique_ptr<SessionLockCheck> logind,
                       std::unique_ptr<SessionLockCheck> screen_saver);

    core::Result<bool, std::string> is_locked() override;

  private:
    std::unique_ptr<SessionLockCheck> logind_;
    std::unique_ptr<SessionLockCheck> screen_saver_;
};

// logind on the system bus, then the screen saver on the session bus; empty addresses mean those
// buses.
std::unique_ptr<SessionLockCheck> desktop_session_lock(std::string system_bus_address = {},
                                                       std::string session_bus_address = {});

}  // namespace vellumtrack::platform

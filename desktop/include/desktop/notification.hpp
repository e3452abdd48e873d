// Desktop notifications through GNotification (D-Bus). Delivery is the desktop's business:
// a notification the desktop cannot show is dropped without an error.
//
// A page's Notification interface goes to the desktop notifications too. Its permission request
// is granted only where the grant table allows "plugin:notification|notify" to the window and
// page; everywhere else it is denied.
//
// Thread affinity: notify may be called from any thread.
#pragma once

#include <string>

#include "desktop/plugin.hpp"

namespace vellumtrack::desktop {

class NotificationPlugin : public Plugin {
  public:
    std::string name() const override { return "notification"; }
    void window_created(App& app, const Window& window) override;

    // A notification with the same id replaces the earlier one; an empty id makes a new one.
    static void notify(const std::string& id, const std::string& title, const std::string& body);
};

}  // namespace vellumtrack::desktop

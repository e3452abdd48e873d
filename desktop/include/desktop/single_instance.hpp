// Single instance. With this plugin the application is unique per application id: a second
// launch hands its command line to the running instance and ends with status 0. In the running
// instance every other plugin sees the launch first (so deep links are handled), then the
// callback runs. Without this plugin every launch runs on its own.
//
// Thread affinity: the callback runs on the main thread.
#pragma once

#include <functional>

#include "desktop/plugin.hpp"

namespace vellumtrack::desktop {

class SingleInstancePlugin : public Plugin {
  public:
    using Callback = std::function<void(App&, const CommandLine&)>;
    explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

    std::string name() const override { return "single-instance"; }
    void second_instance(App& app, const CommandLine& launch) override {
        if (callback_) {
            callback_(app, launch);
        }
    }

  private:
    Callback callback_;
};

}  // namespace vellumtrack::desktop

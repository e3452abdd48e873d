// The plugin interface. Plugins are registered on the App before it runs and are started in
// the order of registration. The layer's own plugins are in single_instance.hpp, deep_link.hpp,
// opener.hpp, dialog.hpp and notification.hpp. The updater hooks in the same way: a Plugin
// named "updater" that reads its settings from app.config().plugin("updater") in start().
//
// Thread affinity: every member is called on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/error.hpp"
#include "desktop/window.hpp"

namespace vellumtrack::desktop {

class App;
struct Invocation;

// A launch of the program: its arguments (the program path first) and its working folder.
struct CommandLine {
    std::vector<std::string> args;
    std::string cwd;
};

class Plugin {
  public:
    virtual ~Plugin() = default;

    // The name in command keys: "plugin:<name>|<command>".
    virtual std::string name() const = 0;

    // Called once while the application starts, before the configured windows exist. An error
    // ends the start-up.
    virtual Status start(App& app) {
        (void)app;
        return {};
    }

    // Scripts run at document start in the top frame of every page of every window.
    virtual std::vector<std::string> init_scripts() const { return {}; }

    // A page called "plugin:<name>|<command>" and the grant table allowed it. Answer through
    // call.responder and return true; false means the plugin has no such command.
    virtual bool handle(std::string_view command, Invocation& call) {
        (void)command;
        (void)call;
        return false;
    }

    // A window has been created (its first page not yet loaded).
    virtual void window_created(App& app, const Window& window) {
        (void)app;
        (void)window;
    }

    // The program was launched again and handed its command line over (single instance).
    virtual void second_instance(App& app, const CommandLine& launch) {
        (void)app;
        (void)launch;
    }
};

}  // namespace vellumtrack::desktop

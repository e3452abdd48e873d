// Where the self-update joins the start-up: the plugin's place in the order, the updater service
// as managed state, and the two update commands.
#pragma once

#include "command_dispatcher.hpp"
#include "desktop/app.hpp"

namespace vellumtrack::app {

// Registers the updater plugin, last of the plugins (its settings: the configuration's
// plugins.updater). Main thread, before the application runs.
void add_updater_plugin(desktop::App& app);

// Builds the updater service from the configuration and registers it as managed state: the
// first step of the setup, so that the update commands find it.
void manage_updater_service(desktop::App& app);

// Gives check_for_update and apply_update their bodies.
void register_update_commands(CommandDispatcher& dispatcher, desktop::App& app);

}  // namespace vellumtrack::app

#include "updater_hook.hpp"

namespace vellumtrack::app {

void add_updater_plugin(desktop::App& app) {
    (void)app;
}

void manage_updater_service(desktop::App& app) {
    (void)app;
}

void register_update_commands(CommandDispatcher& dispatcher, desktop::App& app) {
    (void)dispatcher;
    (void)app;
}

}  // namespace vellumtrack::app

/*
 * Joins the self-update to the application in three steps that build on each other: a named
 * plugin, two objects kept as managed state, and the commands bound to them.
 * register_update_commands looks both objects up by type, so manage_updater_service has to run
 * before it; without the event sender it returns and binds nothing. Events travel from the
 * commands through DesktopAppEvents to the App's windows.
 */
#include "updater_hook.hpp"

#include <memory>
#include <string>

#include "app_events.hpp"
#include "desktop/plugin.hpp"
#include "update_commands.hpp"
#include "updater_service.hpp"

namespace vellumtrack::app {

namespace {

// The updater takes its settings from the configuration through the service; pages never call
// it (no window is granted its commands), so the plugin itself only holds the place in the order.
class UpdaterPlugin final : public desktop::Plugin {
  public:
    std::string name() const override { return "updater"; }
};

class DesktopAppEvents final : public AppEvents {
  public:
    explicit DesktopAppEvents(desktop::App& app) : app_(app) {}

    void emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        app_.emit(std::string(event), to_plain(payload));
    }
    void emit_to_window(std::string_view window_label, std::string_view event,
                        const nlohmann::ordered_json& payload) override {
        app_.emit_to(std::string(window_label), std::string(event), to_plain(payload));
    }

  private:
    // Goes through text because the two JSON types differ. Invalid UTF-8 is replaced instead of
    // making dump throw, and the plain type sorts its keys, so {"b":1,"a":2} goes out with "a"
    // first.
    static nlohmann::json to_plain(const nlohmann::ordered_json& payload) {
        return nlohmann::json::parse(
            payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Borrowed, not owned: the App has to outlive this object.
    desktop::App& app_;
};

}  // namespace

void add_updater_plugin(desktop::App& app) {
    app.add_plugin(std::make_unique<UpdaterPlugin>());
}

void manage_updater_service(desktop::App& app) {
    std::shared_ptr<updater::UpdaterService> service =
        updater::new_updater_service(app.config().text);
    app.manage(std::move(service));
    app.manage(std::make_shared<DesktopAppEvents>(app));
}

void register_update_commands(CommandDispatcher& dispatcher, desktop::App& app) {
    auto service = app.state<updater::UpdaterService>();
    auto events = app.state<DesktopAppEvents>();
    if (events == nullptr) {
        return;
    }
    register_update_commands(dispatcher, service.get(), *events, app.config().text);
}

}  // namespace vellumtrack::app

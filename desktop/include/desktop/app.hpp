// The application: one GtkApplication, its main loop on the main thread, the windows by label,
// the command channel, events, managed state, two thread pools and the plugins.
//
//   desktop::AppOptions options;
//   options.config = *desktop::AppConfig::parse(config_text);
//   options.grants = *desktop::GrantTable::from_capabilities({main_window, hinotes_bridge});
//   options.assets = frontend_assets();                    // vt_embed_assets, see assets.hpp
//   options.on_invoke = [](desktop::Invocation& call) { return dispatch(call); };
//   options.setup = [](desktop::App& app) -> desktop::Status { …; return {}; };
//   desktop::App app(std::move(options));
//   app.add_plugin(std::make_unique<desktop::SingleInstancePlugin>(on_second_instance));
//   app.add_plugin(std::make_unique<desktop::DeepLinkPlugin>(app.config().deep_link_schemes()));
//   …
//   return app.run(argc, argv);
//
// run(): starts the plugins in order, creates the configuration's windows, calls setup once,
// then serves the main loop until the last window has closed or exit() is called. With a
// SingleInstancePlugin a second launch hands its command line to the running instance and ends.
//
// The web context is shared by every window and persistent: cookies, local storage and caches
// live under $XDG_DATA_HOME/<id>/webview and $XDG_CACHE_HOME/<id>/webview, so a sign-in
// survives a rebuilt window. Downloads go into the user's Downloads folder under a free name.
//
// Thread affinity: the constructor, add_plugin and run belong to the main thread (the thread
// that constructs the App). Everything else may be called from any thread; hooks, handlers and
// listeners run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/acl.hpp"
#include "desktop/assets.hpp"
#include "desktop/config.hpp"
#include "desktop/error.hpp"
#include "desktop/events.hpp"
#include "desktop/invoke.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/plugin.hpp"
#include "desktop/window.hpp"

namespace vellumtrack::desktop {

struct AppOptions {
    AppConfig config;
    GrantTable grants;
    AssetTable assets;
    // The GApplication id; empty: the configuration's identifier. Tests set their own so that
    // parallel runs never meet as "instances" of each other.
    std::string application_id;
    // Handles every permitted application command (keys without "plugin:").
    CommandHandler on_invoke;
    // Reads the arguments of the commands it knows before the main thread sees them.
    ArgumentsReader read_arguments;
    // Runs once after the plugins have started and the configured windows exist.
    std::function<Status(App&)> setup;
    // A PNG image: the icon of every window that sets none of its own. Empty: the system's.
    std::string default_icon_png;
};

class App {
  public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Plugins start in the order they were added. Main thread, before run().
    void add_plugin(std::unique_ptr<Plugin> plugin);

    // Serves the main loop and answers the process's exit status. Main thread, once.
    int run(int argc, char** argv);

    // Closes every window and ends the main loop; run() then answers code.
    void exit(int code);

    // Keeps the main loop serving while no window is open, for work that must not end with the
    // last window; each hold() is ended by one release(), after which the loop ends as usual
    // when no window is left.
    void hold();
    void release();

    const AppConfig& config() const;
    const GrantTable& grants() const;
    const AssetTable& assets() const;
    const std::string& application_id() const;
    // The command line of this process's own launch (the program path first).
    const std::vector<std::string>& launch_args() const;

    // $XDG_DATA_HOME/<identifier>, $XDG_CONFIG_HOME/<identifier>.
    std::filesystem::path data_dir() const;
    std::filesystem::path config_dir() const;

    // Windows.
    Result<Window> create_window(WindowOptions options);
    std::optional<Window> window(const std::string& label) const;
    std::vector<Window> windows() const;
    // Builds the configuration's window of that label.
    Result<Window> create_configured_window(const std::string& label);
    Result<std::vector<Monitor>> monitors() const;

    // Events (events.hpp).
    void emit(const std::string& event, const nlohmann::json& payload);
    void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
    // As emit_to, but a page of that window that does not listen to the event yet gets it as soon
    // as it does, for a window whose page is still on its way. Dropped with the window.
    void emit_to_when_listening(const std::string& label, const std::string& event,
                                const nlohmann::json& payload);
    ListenerId listen(const std::string& event, EventHandler handler);
    void unlisten(ListenerId id);

    // Managed state: one shared value per type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Work off the main thread. spawn: the async pool, for short tasks. spawn_blocking: the
    // blocking pool, for work that sleeps or waits. Both answer false once the app has ended.
    bool spawn(std::function<void()> task);
    bool spawn_blocking(std::function<void()> task);
    // Runs work on the blocking pool and hands its result to done on the main thread.
    template <class T>
    bool spawn_blocking(std::function<T()> work, std::function<void(T)> done) {
        return spawn_blocking([work = std::move(work), done = std::move(done)]() mutable {
            auto result = std::make_shared<T>(work());
            post_to_main([result, done = std::move(done)]() mutable { done(std::move(*result)); });
        });
    }

    // The plugin of that type, or nullptr.
    template <class P>
    P* plugin() const {
        for (const auto& p : plugins()) {
            if (auto* found = dynamic_cast<P*>(p.get())) {
                return found;
            }
        }
        return nullptr;
    }
    const std::vector<std::unique_ptr<Plugin>>& plugins() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace vellumtrack::desktop

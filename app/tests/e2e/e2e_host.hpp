// A small host for the end-to-end tests: the fixture HiNotes site in a child process, a private
// home folder, and one desktop App per test process with the HiNotes automation registered the
// way the program does it. The test's steps run on a blocking-pool thread and reach the commands
// through the dispatcher on the main thread; every wait has a deadline, and a watchdog ends a
// process that hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "desktop/app.hpp"
#include "desktop/dialog.hpp"
#include "desktop/notification.hpp"
#include "desktop/opener.hpp"
#include "desktop_ports.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_window.hpp"
#include "http_client.hpp"
#include "memory_key_store.hpp"
#include "patience.hpp"
#include "settings_json.hpp"
#include "shell.hpp"
#include "shell_commands.hpp"
#include "test_support.hpp"

extern char** environ;

namespace vellumtrack::app::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Generous: the tests must pass on a loaded two-core machine. Each cap on a wait below grows
// further with the load the machine has when the wait begins (core::testing::patience).
inline constexpr auto kStepLimit = 120s;
inline constexpr auto kWatchdogLimit = 400s;

// Looks again every 100 ms until `done` answers true or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + core::testing::patience(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The fixture HiNotes site: `node server.mjs --port 0`, its origin read from the line it prints.
class FixtureSite {
  public:
    FixtureSite() { start("0"); }

    FixtureSite(const FixtureSite&) = delete;
    FixtureSite& operator=(const FixtureSite&) = delete;

    ~FixtureSite() { stop(); }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // The site back at the same origin, with its state new.
    void restart() {
        stop();
        const std::string origin = origin_;
        start(origin.substr(origin.rfind(':') + 1));
        EXPECT_EQ(origin_, origin);
    }

    pid_t pid() const { return pid_; }
    const std::string& origin() const { return origin_; }

    Json get(const std::string& path) const {
        platform::HttpRequest request;
        request.url = origin_ + path;
        const platform::HttpResponse response = platform::send_http_request(request);
        EXPECT_EQ(response.status, 200) << path << " " << response.transfer_error.value_or("");
        return Json::parse(response.body, nullptr, false);
    }

    void post(const std::string& path, const Json& body) const {
        platform::HttpRequest request;
        request.method = platform::HttpRequest::Method::Post;
        request.url = origin_ + path;
        request.headers = {"Content-Type: application/json"};
        request.body = body.dump();
        const platform::HttpResponse response = platform::send_http_request(request);
        EXPECT_EQ(response.status, 200) << path << " " << response.body;
    }

    void scenario(const std::string& name, const Json& options) const {
        post("/__fixture/scenario", {{"name", name}, {"options", options}});
    }

  private:
    void start(std::string port) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::string node = VT_E2E_NODE, script = VT_E2E_FIXTURE_SERVER;
        std::string port_flag = "--port";
        char* argv[] = {node.data(), script.data(), port_flag.data(), port.data(), nullptr};
        const int spawned = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            ADD_FAILURE() << "the fixture site did not start";
            pid_ = -1;
            return;
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + core::testing::patience(30s);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd wait{out[0], POLLIN, 0};
            if (poll(&wait, 1, 1000) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        const std::string prefix = "listening ";
        if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
            ADD_FAILURE() << "the fixture site said: " << line;
            return;
        }
        origin_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }

    pid_t pid_ = -1;
    std::string origin_;
};

// A home folder of the test's own, set before anything asks GLib for the user's folders: the
// web context, the Downloads folder and the settings of one test never meet another's.
class PrivateHome {
  public:
    PrivateHome() {
        for (const char* sub : {".config", ".local/share", ".cache", "Downloads"}) {
            fs::create_directories(folder_.path() / sub);
        }
        setenv("HOME", folder_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_.path() / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder_.path() / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder_.path() / ".cache").c_str(), 1);
    }
    const fs::path& path() const { return folder_.path(); }
    fs::path downloads() const { return folder_.path() / "Downloads"; }

  private:
    core::testing::TempFolder folder_;
};

inline PageScripts embedded_scripts() {
    auto scripts = read_page_scripts();
    EXPECT_TRUE(scripts.ok());
    return scripts ? std::move(scripts).value() : PageScripts{};
}

// The driver's pauses, shortened where no test measures them: the fixture site draws at once.
inline DriverTimings quick_driver_timings() {
    DriverTimings timings;
    timings.poll = std::chrono::milliseconds(150);
    timings.settle = std::chrono::milliseconds(50);
    timings.download_stable = std::chrono::milliseconds(500);
    return timings;
}

class Host {
  public:
    // What the run's driver and a test's own driver use.
    DriverTimings timings = quick_driver_timings();

    Host() {
        site_.scenario("plain", Json::object());
        setenv(kHinotesOriginVariable, site_.origin().c_str(), 1);
        config_folder_ = home_.path() / ".config" / "vellumtrack-e2e";
        fs::create_directories(config_folder_);
        scripts_ = embedded_scripts();
    }

    FixtureSite& site() { return site_; }
    PrivateHome& home() { return home_; }
    desktop::App& app() { return *app_; }
    AppState& state() { return *state_; }
    HinotesAutomation& automation() { return *automation_; }
    const fs::path& config_folder() const { return config_folder_; }

    // Runs a script of the test's own in the HiNotes page through the bridge, as the program's
    // contract calls run; not on the main thread.
    core::Result<Json, BridgeError> evaluate(std::string_view body,
                                             std::chrono::milliseconds limit) {
        return bridge_eval(*bridge_, body, limit);
    }

    void write_settings(const core::AppSettings& settings) {
        std::string json = "{";
        core::write_app_settings_json(settings, json);
        core::testing::put(config_folder_ / "settings.json", json + "}");
    }

    // Calls a command as a page of the main window would and waits for its answer.
    CommandReply invoke(std::string_view name, const Json& payload = Json::object(),
                        std::chrono::milliseconds limit = kStepLimit) {
        auto answer = std::make_shared<std::promise<CommandReply>>();
        auto future = answer->get_future();
        const std::string command(name);
        auto handled = desktop::call_on_main([&]() {
            Responder responder(
                [answer](CommandReply reply) { answer->set_value(std::move(reply)); });
            return dispatcher_->dispatch(command, payload, responder);
        });
        EXPECT_TRUE(handled.ok() && *handled) << command;
        if (future.wait_for(core::testing::patience(limit)) != std::future_status::ready) {
            ADD_FAILURE() << command << " gave no answer in time";
            return CommandReply{false, "\"no answer\""};
        }
        return future.get();
    }

    // Runs `steps` on the blocking pool inside a running App and answers the App's exit status.
    int run(const std::function<void(Host&)>& steps) {
        const std::string id = "app.vellumtrack.e2e.p" + std::to_string(::getpid());
        auto config =
            desktop::AppConfig::parse(Json{{"identifier", id},
                                           {"productName", "Vellumtrack"},
                                           {"version", "1.1.0"},
                                           {"app", {{"security", {{"csp", "default-src 'self'"}}}}}}
                                          .dump());
        // The program's own grants, for the fixture's origin as VELLUMTRACK_HINOTES_ORIGIN sets it.
        auto context = build_app_context(embedded_config_files(), site_.origin().c_str());
        EXPECT_TRUE(config.ok() && context.ok());
        desktop::AppOptions options;
        options.config = std::move(config).value();
        options.grants = std::move(context->grants);
        options.on_invoke = [this](desktop::Invocation& call) {
            Responder responder([reply = call.responder](CommandReply answer) {
                const auto value = nlohmann::json::parse(answer.json);
                answer.resolved ? reply.resolve(value) : reply.reject(value);
            });
            return dispatcher_->dispatch(call.command, Json::parse(call.args.dump()), responder);
        };
        options.setup = [this, &steps](desktop::App& app) -> desktop::Status {
            desktop::WindowOptions main;
            main.label = "main";
            main.visible = false;
            if (auto made = app.create_window(std::move(main)); !made) {
                return desktop::err(made.error());
            }
            app.spawn_blocking([this, &steps, &app] {
                steps(*this);
                finished_ = true;
                app.exit(::testing::Test::HasFailure() ? 1 : 0);
            });
            return {};
        };
        options.application_id = id;
        app_ = std::make_unique<desktop::App>(std::move(options));
        // The program's plugins that the HiNotes window meets.
        app_->add_plugin(std::make_unique<desktop::OpenerPlugin>());
        app_->add_plugin(std::make_unique<desktop::DialogPlugin>());
        app_->add_plugin(std::make_unique<desktop::NotificationPlugin>());

        auto state = create_app_state(home_.path() / ".local/share" / id,
                                      std::make_unique<testing::MemoryKeyStore>());
        EXPECT_TRUE(state.ok());
        state_ = std::move(state).value();
        dispatcher_ = std::make_unique<CommandDispatcher>(
            [this](std::function<void()> task) { app_->spawn_blocking(std::move(task)); });
        port_ = std::make_unique<DesktopHinotesWindow>(*app_, site_.origin());
        const HinotesBridge& bridge = bridge_.emplace(HinotesBridge{
            state_->bridge, *port_, scripts_.bridge_wrapper, scripts_.probe_wrapper, std::cerr});
        register_shell_commands(*dispatcher_, *state_, config_folder_);
        register_bridge_commands(*dispatcher_, bridge);
        HinotesAutomationConfig automation;
        automation.config_folder = config_folder_;
        automation.font_deferral_script = scripts_.font_deferral;
        automation.contract_script = scripts_.contract;
        automation.timings = timings;
        automation_ =
            register_hinotes_commands(*dispatcher_, *app_, *state_, bridge, std::move(automation));

        std::thread watchdog([this] { watch(); });
        static char name[] = "hinotes_e2e_tests";
        static char* argv[] = {name, nullptr};
        const int status = app_->run(1, argv);
        {
            std::lock_guard<std::mutex> held(watch_mutex_);
            ended_ = true;
        }
        watch_wake_.notify_all();
        watchdog.join();
        EXPECT_TRUE(finished_.load()) << "the steps did not run to their end";
        return status;
    }

  private:
    // A hang must not outlive the test: the site goes, then the process.
    void watch() {
        std::unique_lock<std::mutex> held(watch_mutex_);
        const auto limit = core::testing::patience(kWatchdogLimit);
        if (!watch_wake_.wait_for(held, limit, [this] { return ended_; })) {
            std::cerr << "hinotes_e2e_tests: no end after " << limit.count() << " ms; giving up\n";
            site_.stop();
            std::_Exit(3);
        }
    }

    PrivateHome home_;
    FixtureSite site_;
    fs::path config_folder_;
    PageScripts scripts_;
    std::unique_ptr<desktop::App> app_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
    std::unique_ptr<DesktopHinotesWindow> port_;
    std::optional<HinotesBridge> bridge_;
    std::shared_ptr<HinotesAutomation> automation_;
    std::atomic<bool> finished_{false};
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool ended_ = false;
};

}  // namespace vellumtrack::app::e2e

#include "shell.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

#include "app_context.hpp"
#include "credential_manager_key_store.hpp"
#include "deep_link.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/dialog.hpp"
#include "desktop/notification.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"
#include "download_watch.hpp"
#include "frontend_assets.hpp"
#include "hinotes_origin.hpp"
#include "launch_arguments.hpp"
#include "page_script.hpp"
#include "page_scripts.hpp"
#include "resummarize_run_command.hpp"
#include "schedule_commands.hpp"
#include "scheduled_run.hpp"
#include "session_lock.hpp"
#include "shell_commands.hpp"
#include "start_failure.hpp"
#include "updater_hook.hpp"

namespace vellumtrack::app {

namespace {

void trace_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stdout, "[trace] %s\n", line.c_str());
    std::fflush(stdout);
}

// A command's arguments as the reader's thread read them.
struct ReadCommandArgs final : desktop::ReadArguments {
    explicit ReadCommandArgs(std::shared_ptr<const ReadArgs> read) : args(std::move(read)) {}
    std::shared_ptr<const ReadArgs> args;
};

// Runs on the reader's thread: the main thread sees only arguments of the declared types.
core::Result<std::shared_ptr<const desktop::ReadArguments>, std::string> read_arguments(
    std::string_view command, std::string_view args_json) {
    auto args = read_declared_args(command, args_json);
    if (!args) {
        return core::err(std::move(args).error());
    }
    if (*args == nullptr) {
        return std::shared_ptr<const desktop::ReadArguments>();
    }
    return std::shared_ptr<const desktop::ReadArguments>(
        std::make_shared<const ReadCommandArgs>(std::move(args).value()));
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FolderDialogAnswer show_folder_dialog(desktop::App& app, const FolderDialogRequest& request) {
    auto picked = desktop::DialogPlugin::pick_folder_wait(
        app.window(std::string(kMainWindowLabel)), {request.title, request.start_folder.string()});
    if (!picked || !picked->has_value()) {
        return {};
    }
    return FolderDialogAnswer{FolderDialogAnswer::Kind::LocalPath, std::move(**picked)};
}

// A start-up that cannot go on shows why in a box of its own, the main window gone, and a
// scheduled launch also says so in a notification, as nobody may be at the screen. Standard error
// still gets the failure from the framework, and the process still ends with its status.
desktop::Status start_failed(desktop::App& app, std::string failure) {
    const bool scheduled = requests_scheduled_run(app.launch_args());
    const auto notice = start_failure_notice(failure, app.data_dir(), scheduled);
    // At once: a close request would wait behind the box's modal loop, and the page would ask
    // for commands that no shell answers.
    if (const auto main = app.window(std::string(kMainWindowLabel))) {
        (void)main->destroy();
    }
    if (scheduled) {
        desktop::NotificationPlugin::notify("start-failed", notice.headline, notice.text);
    }
    if (std::getenv(kTraceVariable) != nullptr) {
        trace_line("start-up failure shown: " + notice.text);
    }
    (void)desktop::DialogPlugin::show_error_wait(
        desktop::ErrorBox{notice.title, notice.headline, notice.text});
    return desktop::err(desktop::make_error(std::move(failure)));
}

}  // namespace

core::Result<PageScripts, std::string> read_page_scripts() {
    PageScripts scripts;
    const std::pair<const char*, std::string*> files[] = {
        {"bridge-wrapper.js", &scripts.bridge_wrapper},
        {"probe-wrapper.js", &scripts.probe_wrapper},
        {"font-deferral.js", &scripts.font_deferral},
        {"hinotes-contract.js", &scripts.contract},
    };
    for (const auto& [name, target] : files) {
        auto text = page_scripts().read(name);
        if (!text) {
            return core::err(std::move(text).error().message);
        }
        *target = std::move(text).value();
    }
    auto transport = page_scripts().read("reply-transport.js");
    if (!transport) {
        return core::err(std::move(transport).error().message);
    }
    scripts.bridge_wrapper = with_reply_transport(scripts.bridge_wrapper, *transport);
    scripts.probe_wrapper = with_reply_transport(scripts.probe_wrapper, *transport);
    // The contract publishes the normaliser of this script of its own, which the main window's
    // page loads alone; in the HiNotes window it runs just before the contract.
    auto template_label = page_scripts().read("template-label.js");
    if (!template_label) {
        return core::err(std::move(template_label).error().message);
    }
    scripts.contract = *template_label + "\n" + scripts.contract;
    return scripts;
}

Shell::Shell(desktop::App& app, std::shared_ptr<AppState> state, std::string hinotes_origin,
             PageScripts scripts, bool trace)
    : state_(std::move(state)),
      hinotes_origin_(std::move(hinotes_origin)),
      scripts_(std::move(scripts)),
      window_(app, hinotes_origin_),
      bridge_{state_->bridge, window_, scripts_.bridge_wrapper, scripts_.probe_wrapper, std::cerr},
      daily_task_(platform::user_unit_folder(), platform::systemctl_runner()),
      // Task bodies wait on the network, child processes, dialogs and the HiNotes page, some for
      // minutes: they all go to the pool that may block.
      dispatcher_([&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); }),
      trace_(trace) {
    register_shell_commands(dispatcher_, *state_, app.config_dir());
    register_settings_recovery_commands(
        dispatcher_, app.config_dir(),
        [](const std::filesystem::path& folder) -> core::Status<std::string> {
            if (auto opened = desktop::OpenerPlugin::open_path(folder); !opened) {
                return core::err(std::move(opened).error().message);
            }
            return {};
        });
    register_pick_output_folder(
        dispatcher_, app.config_dir(), g_get_home_dir(),
        [&app](const FolderDialogRequest& request) { return show_folder_dialog(app, request); });
    register_resummary_commands(dispatcher_, *state_, app.config_dir(), app.data_dir());
    register_download_watch_commands(dispatcher_, *state_);
    register_bridge_commands(dispatcher_, bridge_);
    register_schedule_commands(dispatcher_, *state_, app.config_dir(), daily_task_);
    HinotesAutomationConfig hinotes;
    hinotes.hinotes_origin = hinotes_origin_;
    hinotes.config_folder = app.config_dir();
    hinotes.font_deferral_script = scripts_.font_deferral;
    hinotes.contract_script = scripts_.contract;
    automation_ = register_hinotes_commands(dispatcher_, app, *state_, bridge_, std::move(hinotes));
    register_update_commands(dispatcher_, app);
    hinotes_window_closer_ = HinotesWindowCloser::create(app, state_->run);
    main_window_runs_ = MainWindowRuns::create(app, dispatcher_);
    if (const auto main = app.window(std::string(kMainWindowLabel))) {
        main_window_runs_->window_made(*main);
    }
}

// On the blocking pool; it reports nothing back. The user may close the main window before the
// run has opened its HiNotes window: the program stays until the run has ended.
void Shell::start_scheduled_run(desktop::App& app) {
    // A second scheduled launch meets the first one's run even between its two stages, when the
    // run slot is free.
    const bool another_scheduled_run = scheduled_run_under_way_.exchange(true);
    hinotes_window_closer_->scheduled_run_started();
    app.hold();
    const auto ended = [this, &app, another_scheduled_run] {
        if (!another_scheduled_run) {
            scheduled_run_under_way_ = false;
        }
        hinotes_window_closer_->scheduled_run_ended();
        app.release();
    };
    const bool started = app.spawn_blocking([this, &app, another_scheduled_run, ended] {
        ResummaryContext resummary;
        resummary.config_folder = app.config_dir();
        resummary.data_folder = app.data_dir();
        ScheduledRunPorts ports;
        ports.config_folder = app.config_dir();
        ports.run_hinotes = [&app] { return run_hinotes_processing_task(app); };
        ports.run_resummarization = [&resummary, this] {
            return run_resummarization_task(resummary, *state_);
        };
        ports.notify = [](const std::string& title, const std::string& body) {
            desktop::NotificationPlugin::notify("scheduled-run", title, body);
        };
        ports.session_locked = [] { return platform::desktop_session_lock()->is_locked(); };
        ports.run_in_progress = [this, another_scheduled_run] {
            const auto slot = state_->run.lock();
            return another_scheduled_run || (slot && (*slot)->busy);
        };
        run_scheduled(*state_, ports);
        ended();
    });
    if (!started) {
        ended();
    }
}

void Shell::show_main_window(desktop::App& app) {
    const std::string label(kMainWindowLabel);
    if (!app.window(label)) {
        auto made = app.create_configured_window(label);
        if (!made) {
            std::fprintf(stderr, "[shell] メインウィンドウを開けません: %s\n",
                         made.error().message.c_str());
            return;
        }
        main_window_made_again_ = true;
        hinotes_window_closer_->main_window_opened();
        main_window_runs_->window_made(*made);
    }
    DesktopDeepLinks(app).focus_main_window();
}

bool Shell::dispatch(desktop::Invocation& call) const {
    // Every declared command has its arguments read before it gets here.
    const auto* read = dynamic_cast<const ReadCommandArgs*>(call.read_args.get());
    if (read == nullptr) {
        return false;
    }
    std::shared_ptr<const ReadArgs> args = read->args;
    // The answer's text goes to the page as the body wrote it; the page parses it once.
    std::function<void(CommandReply)> to_page = [reply = call.responder, name = call.command,
                                                 trace = trace_](CommandReply answer) {
        if (trace) {
            trace_line("command " + name + (answer.resolved ? " resolved" : " rejected ") +
                       (answer.resolved ? "" : answer.json));
        }
        if (answer.resolved) {
            reply.resolve_json(std::move(answer.json));
        } else {
            reply.reject_json(std::move(answer.json));
        }
    };
    // The end of a run is the program's to tell: the run's last step gets its arguments from the
    // program, not from the page.
    nlohmann::ordered_json filled;
    if (call.window.label() == kMainWindowLabel) {
        to_page = main_window_runs_->observe(call.command, filled, std::move(to_page));
    }
    if (!filled.is_null()) {
        return dispatcher_.dispatch(call.command, filled, Responder(std::move(to_page)));
    }
    return dispatcher_.dispatch_read(call.command, std::move(args), Responder(std::move(to_page)));
}

void route_commands(desktop::AppOptions& options) {
    options.read_arguments = read_arguments;
    options.on_invoke = [](desktop::Invocation& call) {
        const auto shell = call.app->state<Shell>();
        return shell != nullptr && shell->dispatch(call);
    };
}

desktop::Status setup_app(desktop::App& app, const std::string& hinotes_origin) {
    manage_updater_service(app);

    app.listen(desktop::kDeepLinkNewUrlEvent, [&app](const desktop::Event& event) {
        const auto shell = app.state<Shell>();
        DesktopDeepLinks links(app, shell && shell->main_window_made_again());
        deeplink::on_deep_link_urls(links, event.payload);
    });
    if (const auto* plugin = app.plugin<desktop::DeepLinkPlugin>()) {
        if (const auto launched = plugin->current()) {
            DesktopDeepLinks links(app);
            deeplink::handle_deep_links(links, deeplink::kScheme, *launched);
        }
    }

    auto created = create_app_state(app.data_dir());
    if (!created) {
        return start_failed(app, std::move(created).error());
    }
    std::shared_ptr<AppState> state = std::move(created).value();
    app.manage(state);
    // The first page asks for the settings, whose answer says whether a key is stored: the store's
    // connection is made meanwhile, while the window's page still loads.
    (void)app.spawn_blocking([] { platform::open_key_store_session(); });

    auto scripts = read_page_scripts();
    if (!scripts) {
        return start_failed(app, std::move(scripts).error());
    }
    const bool trace = std::getenv(kTraceVariable) != nullptr;
    const auto shell =
        std::make_shared<Shell>(app, state, hinotes_origin, std::move(scripts).value(), trace);
    app.manage(shell);
    if (trace) {
        app.listen(std::string(deeplink::kDeepLinkEvent), [](const desktop::Event& event) {
            trace_line("event " + event.name + " " + compact(event.payload));
        });
    }

    if (requests_scheduled_run(app.launch_args())) {
        shell->start_scheduled_run(app);
    }
    return {};
}

// Hand-overs arrive over the user's own session bus, which admits no connection from another
// user (the bus daemon's default policy: the bus owner's user id only), so only the same user's
// launches get here. The launch's folder is dropped on purpose. The daily timer's launch finds
// the program open whenever the user left it so: its run starts here, or its day is recorded as
// missed, so that no day passes unheard.
void on_second_instance(desktop::App& app, const desktop::CommandLine& launch) {
    // Without the shell the start-up failed, and its box is on the screen until it ends.
    if (const auto shell = app.state<Shell>()) {
        shell->show_main_window(app);
        if (requests_scheduled_run(launch.args)) {
            shell->start_scheduled_run(app);
        }
    }
}

int run_app(int argc, char** argv) {
    auto context = build_app_context(embedded_config_files(), std::getenv(kHinotesOriginVariable));
    if (!context) {
        std::fprintf(stderr, "%s%s\n", std::string(kContextFailedPrefix).c_str(),
                     context.error().c_str());
        return 101;
    }
    desktop::AppOptions options;
    options.config = std::move(context->config);
    options.grants = std::move(context->grants);
    options.assets = frontend_assets();
    options.default_icon_png = std::move(context->window_icon_png);
    if (const char* id = std::getenv(kAppIdVariable)) {
        options.application_id = id;
    }
    route_commands(options);
    options.setup = [origin = context->hinotes_origin](desktop::App& app) {
        return setup_app(app, origin);
    };

    desktop::App app(std::move(options));
    app.add_plugin(std::make_unique<desktop::SingleInstancePlugin>(on_second_instance));
    app.add_plugin(std::make_unique<desktop::DeepLinkPlugin>(app.config().deep_link_schemes()));
    app.add_plugin(std::make_unique<desktop::OpenerPlugin>(true));
    app.add_plugin(std::make_unique<desktop::DialogPlugin>());
    app.add_plugin(std::make_unique<desktop::NotificationPlugin>());
    add_updater_plugin(app);
    return app.run(argc, argv);
}

}  // namespace vellumtrack::app

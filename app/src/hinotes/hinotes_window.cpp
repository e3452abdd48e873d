#include "hinotes_window.hpp"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dashboard_commands.hpp"
#include "desktop/downloads.hpp"
#include "desktop/notification.hpp"
#include "desktop/opener.hpp"
#include "desktop/url_pattern.hpp"
#include "hinotes_window_layout.hpp"
#include "page_script.hpp"
#include "settings_commands.hpp"
#include "site_failure_page.hpp"
#include "site_failure_text.hpp"

namespace vellumtrack::app {

namespace {

constexpr std::string_view kWindowTitle = "HiNotes (ログイン用)";
constexpr int kWindowWidth = 1100;
constexpr int kWindowHeight = 820;
constexpr std::uint32_t kBackgroundRgba = 0x1BBFCBFF;
constexpr std::string_view kAutomationMissingText = "HiNotes の自動処理が準備されていません";

// Process-wide, only growing: every pop-up gets a label of its own.
std::atomic<std::uint64_t> oauth_popup_counter{0};

void log_line(const std::string& text) {
    std::cerr << "[hinotes] " + text + "\n" << std::flush;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

std::vector<ScreenRect> screen_rects(const std::vector<desktop::Monitor>& monitors) {
    std::vector<ScreenRect> rects;
    for (const desktop::Monitor& monitor : monitors) {
        rects.push_back({monitor.geometry.x, monitor.geometry.y, monitor.geometry.width,
                         monitor.geometry.height});
    }
    return rects;
}

// Any thread; closing is a request, and failures are of no interest.
void close_oauth_popups(desktop::App& app) {
    for (const desktop::Window& window : app.windows()) {
        if (window.label().starts_with(kOauthPopupPrefix)) {
            (void)window.close();
        }
    }
}

// A hidden window's dialogs would wait for an answer that nobody can give, on the screen or
// inside the hidden page, and hold the page up: none is shown. An alert is acknowledged, the
// question before leaving the page lets the page go when the driver is taking it elsewhere, and
// every other question is cancelled; each is logged with its text. A shown window keeps the
// usual dialogs.
std::optional<desktop::DialogAnswer> answer_hidden_dialog(const desktop::Window& window,
                                                          const desktop::ScriptDialog& dialog,
                                                          bool driver_navigating) {
    const auto cloaked = window.is_cloaked();
    if (!cloaked || !*cloaked) {
        return std::nullopt;
    }
    using Kind = desktop::ScriptDialog::Kind;
    const bool accept =
        dialog.kind == Kind::Alert || (dialog.kind == Kind::BeforeUnload && driver_navigating);
    const char* kind = "alert";
    const char* answer = accept ? "OK" : "キャンセル";
    switch (dialog.kind) {
        case Kind::Alert:
            break;
        case Kind::Confirm:
            kind = "confirm";
            break;
        case Kind::Prompt:
            kind = "prompt";
            break;
        case Kind::BeforeUnload:
            kind = "beforeunload";
            answer = accept ? "ページを離れる" : "キャンセル";
            break;
    }
    log_line("非表示のウィンドウのダイアログ(" + std::string(kind) + ")に「" + answer +
             "」で応答: " + dialog.message);
    return accept ? desktop::DialogAnswer::Accept : desktop::DialogAnswer::Cancel;
}

// A pop-up takes the HiNotes window's visibility: hidden with it, shown with it. Its downloads
// count as the HiNotes window's own (the desktop layer hands them to the opener's hook).
desktop::NewWindowResponse open_oauth_popup(desktop::App& app, const desktop::Window& opener,
                                            const desktop::NewWindowRequest& request) {
    close_oauth_popups(app);
    desktop::WindowOptions popup;
    popup.label = oauth_popup_label(oauth_popup_counter.fetch_add(1));
    popup.title = request.url;
    const auto opener_cloaked = opener.is_cloaked();
    popup.cloaked = opener_cloaked && *opener_cloaked;
    popup.skip_taskbar = popup.cloaked;
    popup.focus = !popup.cloaked;
    popup.on_title_changed = [](desktop::Window window, const std::string& title) {
        (void)window.set_title(title);
    };
    popup.on_script_dialog = [](desktop::Window window, const desktop::ScriptDialog& dialog) {
        return answer_hidden_dialog(window, dialog, /*driver_navigating=*/false);
    };
    return popup;
}

void place_instead_of_cloak(desktop::App& app, const desktop::Window& window, bool hidden) {
    auto monitors = app.monitors();
    if (!monitors) {
        log_line("モニタ列挙に失敗: " + monitors.error().message);
    } else if (hidden) {
        const ScreenPoint away = offscreen_position(screen_rects(*monitors));
        if (auto moved = window.set_position({away.x, away.y}); !moved) {
            log_line("オフスクリーン配置に失敗: " + moved.error().message);
        }
    } else {
        auto position = window.outer_position();
        auto size = window.outer_size();
        const auto rects = screen_rects(*monitors);
        if (position && size &&
            !intersects_any_monitor(rects, {position->x, position->y, size->width, size->height})) {
            const ScreenPoint back = onscreen_fallback_position(rects);
            if (auto moved = window.set_position({back.x, back.y}); !moved) {
                log_line("画面内への復帰に失敗: " + moved.error().message);
            }
        }
    }
}

// Hidden, the window is cloaked: its page goes on in a window that no display ever shows, and
// nothing needs the window manager to honour a move. Only when cloaking fails is the window moved
// beyond the monitors instead (or back onto one).
void apply_hinotes_window_visibility(desktop::App& app, const desktop::Window& window,
                                     bool hidden) {
    bool cloak_failed = false;
    if (auto cloaked = window.set_cloaked(hidden); !cloaked) {
        log_line("クローク(" + std::string(bool_text(hidden)) +
                 ")に失敗: " + cloaked.error().message);
        cloak_failed = true;
    }
    if (auto skipped = window.set_skip_taskbar(hidden); !skipped) {
        log_line("skip_taskbar(" + std::string(bool_text(hidden)) +
                 ") に失敗: " + skipped.error().message);
    }
    if (cloak_failed) {
        place_instead_of_cloak(app, window, hidden);
    }
    for (const desktop::Window& popup : app.windows()) {
        if (popup.label().starts_with(kOauthPopupPrefix)) {
            (void)popup.set_cloaked(hidden);
            (void)popup.set_skip_taskbar(hidden);
        }
    }
    if (!hidden) {
        (void)window.focus();
    }
}

// Finished page loads and downloads of the window "hinotes", counted on the main thread and
// awaited by the driver's waits on the blocking pool.
class EventSignal {
  public:
    void count_one() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

    std::uint64_t count() const {
        std::lock_guard<std::mutex> held(mutex_);
        return count_;
    }

    bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, limit, [&] { return count_ > seen; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

// Whether the pages loaded in the window "hinotes" came: set on the main thread as loads start,
// commit and finish, read by the driver on the blocking pool. Loads are numbered as they start;
// the engine ends (or cancels) a load before it starts the next one, so a commit or a failure
// belongs to the load started last.
class LoadOutcome {
  public:
    void changed(const desktop::PageLoadEvent& event) {
        std::lock_guard<std::mutex> held(mutex_);
        switch (event.kind) {
            case desktop::PageLoad::Started:
                ++started_;
                return;
            case desktop::PageLoad::Committed:
                committed_ = started_;
                break;
            case desktop::PageLoad::Finished:
                if (event.failure) {
                    fail(network_error_text(*event.failure));
                    return;
                }
                break;
        }
        // A server in trouble, or one that refuses to serve for now.
        if (event.http_status >= 500 || event.http_status == 429) {
            fail(server_error_text(event.http_status));
        } else if (event.http_status > 0) {
            failure_.reset();
        }
        // Without an HTTP answer it is the engine's error page, or no page of the site: the
        // failure before it still stands.
    }

    void reset() {
        std::lock_guard<std::mutex> held(mutex_);
        failure_.reset();
    }

    std::optional<std::string> failure() const {
        std::lock_guard<std::mutex> held(mutex_);
        return failure_;
    }

    std::uint64_t started() const {
        std::lock_guard<std::mutex> held(mutex_);
        return started_;
    }

    HinotesPage::LoadsSince since(std::uint64_t mark) const {
        std::lock_guard<std::mutex> held(mutex_);
        HinotesPage::LoadsSince loads;
        loads.committed = committed_ > mark;
        if (failed_ > mark) {
            loads.failure = failure_;
        }
        return loads;
    }

  private:
    void fail(std::string why) {
        failure_ = std::move(why);
        failed_ = started_;
    }

    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::uint64_t started_ = 0;
    std::uint64_t committed_ = 0;  // the load whose page is shown
    std::uint64_t failed_ = 0;     // the load that failure_ is about
};

}  // namespace

class DesktopHinotesPage final : public HinotesPage {
  public:
    DesktopHinotesPage(desktop::App& app, const HinotesBridge& bridge,
                       HinotesAutomationConfig config)
        : app_(app), bridge_(bridge), config_(std::move(config)) {}

    bool window_exists() override {
        return app_.window(std::string(kHinotesWindowLabel)).has_value();
    }

    core::Result<EnsureOutcome, std::string> ensure_window(bool force_visible) override {
        // One at a time, so that two callers never both build the window.
        std::lock_guard<std::mutex> serial(ensure_mutex_);
        const bool hidden = !force_visible && hide_setting();
        if (auto existing = app_.window(std::string(kHinotesWindowLabel))) {
            apply_hinotes_window_visibility(app_, *existing, hidden);
            return EnsureOutcome::AlreadyOpen;
        }
        auto address = parse_hinotes_address(config_.hinotes_origin);
        if (!address) {
            return core::err(std::move(address).error());
        }
        loads_->reset();
        auto created = app_.create_window(window_options(*address, hidden));
        if (!created) {
            return core::err(std::move(created).error().message);
        }
        apply_hinotes_window_visibility(app_, *created, hidden);
        return EnsureOutcome::Created;
    }

    core::Status<std::string> request_close() override {
        auto window = app_.window(std::string(kHinotesWindowLabel));
        if (!window) {
            return {};
        }
        if (auto closed = window->close(); !closed) {
            return core::err(std::move(closed).error().message);
        }
        return {};
    }

    core::Result<nlohmann::ordered_json, BridgeError> call(
        std::string_view operation, const nlohmann::ordered_json& args,
        std::chrono::milliseconds limit) override {
        return bridge_eval(bridge_, contract_call_script(operation, args), limit);
    }

    const DownloadLog& download_log() override { return *downloads_; }

    std::uint64_t finished_events() override { return events_->count(); }

    bool wait_for_event(std::uint64_t seen, std::chrono::milliseconds limit) override {
        return events_->wait_past(seen, limit);
    }

    void set_driver_navigating(bool navigating) override { driver_navigating_->store(navigating); }

    core::Status<std::string> load(const std::string& address) override {
        auto window = app_.window(std::string(kHinotesWindowLabel));
        if (!window) {
            return core::err(std::string("HiNotesウィンドウがありません"));
        }
        if (auto loading = window->navigate(address); !loading) {
            return core::err(std::move(loading).error().message);
        }
        return {};
    }

    std::optional<std::string> load_failure() override { return loads_->failure(); }

    std::uint64_t loads_started() override { return loads_->started(); }

    LoadsSince loads_since(std::uint64_t mark) override { return loads_->since(mark); }

    core::Result<std::filesystem::path, std::string> downloads_folder() override {
        std::filesystem::path folder =
            config_.downloads_folder.empty() ? desktop::downloads_dir() : config_.downloads_folder;
        if (folder.empty()) {
            return core::err(std::string("フォルダのパスが空です"));
        }
        return folder;
    }

  private:
    // A setting that cannot be read counts as "shown".
    bool hide_setting() const {
        auto settings = load_settings_for_app(config_.config_folder);
        return settings && settings->hide_hinotes_window;
    }

    desktop::WindowOptions window_options(const std::string& address, bool hidden) {
        desktop::WindowOptions options;
        options.label = std::string(kHinotesWindowLabel);
        options.url = address;
        options.title = std::string(kWindowTitle);
        options.width = kWindowWidth;
        options.height = kWindowHeight;
        options.background_rgba = kBackgroundRgba;
        options.focus = !hidden;
        options.skip_taskbar = hidden;
        options.cloaked = hidden;  // built off every display: it never flashes up
        // The origin part of the address, without its closing "/".
        const std::string_view origin(address.data(), address.size() - 1);
        options.init_scripts = {script_for_origin(origin, config_.font_deferral_script),
                                script_for_origin(origin, config_.contract_script)};

        desktop::App* app = &app_;
        HinotesBridge bridge = bridge_;
        // Answers count only from the HiNotes site, as the command channel's grant has it.
        auto site_pages = desktop::UrlPattern::parse(hinotes_page_pattern(origin));
        options.on_page_load = [app, events = events_, loads = loads_](
                                   desktop::Window, const desktop::PageLoadEvent& event) {
            loads->changed(event);  // before the count wakes a driver that waits for this load
            if (event.kind != desktop::PageLoad::Finished) {
                return;
            }
            events->count_one();
            if (sign_in_finished_at(event.url)) {
                close_oauth_popups(*app);
            }
        };
        // The failure itself still reaches the driver through the load's Finished event.
        options.on_load_failed = [](desktop::Window, const std::string& url, const std::string&) {
            return std::optional<std::string>(site_failure_page_html(url));
        };
        options.on_title_changed = [bridge, site_pages](desktop::Window window,
                                                        const std::string& title) {
            // The shown document's own address: a page of another site that has only started a
            // navigation to the HiNotes site is still that other site.
            const auto page = window.committed_url();
            if (site_pages && page && site_pages->matches(*page)) {
                on_hinotes_title_changed(bridge, title);
            }
        };
        options.on_script_dialog = [navigating = driver_navigating_](
                                       desktop::Window window,
                                       const desktop::ScriptDialog& dialog) {
            return answer_hidden_dialog(window, dialog, navigating->load());
        };
        options.on_new_window = [app](desktop::Window opener,
                                      const desktop::NewWindowRequest& request) {
            return open_oauth_popup(*app, opener, request);
        };
        options.on_destroyed = [app](const std::string&) { close_oauth_popups(*app); };
        options.on_download = [downloads = downloads_, events = events_,
                               window = downloads_->open_window()](
                                  desktop::Window, const desktop::DownloadEvent& event) {
            if (event.kind == desktop::DownloadEvent::Kind::Finished) {
                downloads->record(window, event.path, event.suggested_name);
                events->count_one();
            }
        };
        return options;
    }

    desktop::App& app_;
    HinotesBridge bridge_;
    HinotesAutomationConfig config_;
    std::mutex ensure_mutex_;
    // Shared with the download hooks, which may outlive this object.
    std::shared_ptr<DownloadLog> downloads_ = std::make_shared<DownloadLog>();
    // Shared with the windows' load hooks, which may outlive this page at shutdown.
    std::shared_ptr<EventSignal> events_ = std::make_shared<EventSignal>();
    // Shared with the dialog hook, likewise.
    std::shared_ptr<std::atomic<bool>> driver_navigating_ = std::make_shared<std::atomic<bool>>();
    std::shared_ptr<LoadOutcome> loads_ = std::make_shared<LoadOutcome>();
};

HinotesAutomation::HinotesAutomation(desktop::App& app, AppState& state,
                                     const HinotesBridge& bridge, HinotesAutomationConfig config) {
    auto address = parse_hinotes_address(config.hinotes_origin);
    const std::filesystem::path config_folder = config.config_folder;
    const DriverTimings timings = config.timings;
    page_ = std::make_unique<DesktopHinotesPage>(app, bridge, std::move(config));
    services_ = std::make_unique<HinotesServices>(HinotesServices{
        state, *page_, pacing_, config_folder, address ? *address : std::string(), timings});
}

HinotesAutomation::~HinotesAutomation() = default;

HinotesPage& HinotesAutomation::page() {
    return *page_;
}

core::Result<core::HinotesRunSummary, std::string>
HinotesAutomation::run_hinotes_processing_task() {
    return app::run_hinotes_processing_task(*services_);
}

std::shared_ptr<HinotesAutomation> register_hinotes_commands(CommandDispatcher& dispatcher,
                                                             desktop::App& app, AppState& state,
                                                             const HinotesBridge& bridge,
                                                             HinotesAutomationConfig config) {
    const std::filesystem::path config_folder = config.config_folder;
    auto automation = std::make_shared<HinotesAutomation>(app, state, bridge, std::move(config));
    // The bodies keep the automation alive through the services they hold.
    std::shared_ptr<const HinotesServices> services(automation, &automation->services());
    register_hinotes_run_commands(dispatcher, services,
                                  [](const std::string& title, const std::string& body) {
                                      desktop::NotificationPlugin::notify("", title, body);
                                  });
    register_dashboard_commands(
        dispatcher, state, config_folder,
        [](const std::filesystem::path& folder) -> core::Status<std::string> {
            if (auto opened = desktop::OpenerPlugin::open_path(folder); !opened) {
                return core::err(std::move(opened).error().message);
            }
            return {};
        });
    app.manage(automation);
    return automation;
}

core::Result<core::HinotesRunSummary, std::string> run_hinotes_processing_task(desktop::App& app) {
    auto automation = app.state<HinotesAutomation>();
    if (!automation) {
        return core::err(std::string(kAutomationMissingText));
    }
    return automation->run_hinotes_processing_task();
}

}  // namespace vellumtrack::app

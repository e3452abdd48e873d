#include "desktop_ports.hpp"

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "page_script.hpp"

namespace vellumtrack::app {

void DesktopDeepLinks::focus_main_window() {
    const auto window = app_.window(std::string(kMainWindowLabel));
    if (!window) {
        return;
    }
    // Each step on its own: one that fails does not keep the others from trying.
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
}

void DesktopDeepLinks::emit_deep_link(deeplink::DeepLinkRoute route) {
    const std::string event(deeplink::kDeepLinkEvent);
    const std::string payload(deeplink::route_text(route));
    if (hold_for_main_window_) {
        app_.emit_to_when_listening(std::string(kMainWindowLabel), event, payload);
    } else {
        app_.emit(event, payload);
    }
}

DesktopHinotesWindow::DesktopHinotesWindow(desktop::App& app, std::string hinotes_origin)
    : app_(app), origin_(std::move(hinotes_origin)) {
    if (auto pattern = desktop::UrlPattern::parse(hinotes_page_pattern(origin_))) {
        site_pages_ = std::move(pattern).value();
    }
}

core::Status<EvalFailure> DesktopHinotesWindow::evaluate_in_hinotes(
    const std::string& script, std::chrono::milliseconds limit) {
    const auto window = app_.window(std::string(kHinotesWindowLabel));
    if (!window) {
        return core::err(EvalFailure{EvalFailure::Kind::NoWindow, {}});
    }
    // Before its first page a window holds the script back, and the script's own check decides.
    const auto shown = window->committed_url();
    if (shown && !shown->empty() && !(site_pages_ && site_pages_->matches(*shown))) {
        return core::err(EvalFailure{EvalFailure::Kind::OtherPage, {}});
    }
    auto taken = std::make_shared<std::promise<desktop::Result<nlohmann::json>>>();
    auto outcome = taken->get_future();
    window->eval(
        script_for_origin(origin_, script),
        [taken](desktop::Result<nlohmann::json> answer) { taken->set_value(std::move(answer)); });
    taken.reset();
    // A first page that has not answered yet holds the script back: that is a page still on its
    // way, so the bridge's answer limit decides, not a refusal here.
    if (outcome.wait_for(limit) != std::future_status::ready) {
        return {};
    }
    std::optional<desktop::Result<nlohmann::json>> evaluated;
    try {
        evaluated.emplace(outcome.get());
    } catch (const std::future_error&) {
        // The webview dropped the script unanswered: the window went meanwhile.
        return core::err(EvalFailure{EvalFailure::Kind::NoWindow, {}});
    }
    if (!*evaluated) {
        if (!window->is_alive()) {
            return core::err(EvalFailure{EvalFailure::Kind::NoWindow, {}});
        }
        return core::err(EvalFailure{EvalFailure::Kind::Refused, evaluated->error().message});
    }
    return {};
}

core::Status<std::string> DesktopHinotesWindow::emit_dom_probe(
    const nlohmann::ordered_json& payload) {
    if (!app_.window(std::string(kMainWindowLabel))) {
        return core::err(std::string("ウィンドウ main がありません"));
    }
    app_.emit_to(std::string(kMainWindowLabel), kDomProbeEvent,
                 nlohmann::json::parse(payload.dump(
                     -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    return {};
}

void DesktopHinotesWindow::run_off_main(std::function<void()> work) {
    // The short-task pool: reading even the largest answer takes a fraction of a second.
    (void)app_.spawn(std::move(work));
}

}  // namespace vellumtrack::app

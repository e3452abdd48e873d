#include "desktop_ports.hpp"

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
    app_.emit(std::string(deeplink::kDeepLinkEvent), std::string(deeplink::route_text(route)));
}

core::Status<EvalFailure> DesktopHinotesWindow::evaluate_in_hinotes(const std::string& script) {
    const auto window = app_.window(std::string(kHinotesWindowLabel));
    if (!window) {
        return core::err(EvalFailure{EvalFailure::Kind::NoWindow, {}});
    }
    auto evaluated = window->eval_wait(script, kEvalLimit);
    if (!evaluated) {
        if (!window->is_alive()) {
            return core::err(EvalFailure{EvalFailure::Kind::NoWindow, {}});
        }
        return core::err(EvalFailure{EvalFailure::Kind::Refused, evaluated.error().message});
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

}  // namespace vellumtrack::app

// The framework-free parts' views of the running application: deep-link handling and the
// script bridge's window access, over the desktop layer.
#pragma once

#include <chrono>
#include <string>

#include "app_events.hpp"
#include "deep_link.hpp"
#include "desktop/app.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_page.hpp"

namespace vellumtrack::app {

inline constexpr char kDomProbeEvent[] = "dom-probe";

class DesktopDeepLinks final : public deeplink::DeepLinkApp {
  public:
    explicit DesktopDeepLinks(desktop::App& app) : app_(app) {}

    void focus_main_window() override;
    void emit_deep_link(deeplink::DeepLinkRoute route) override;

  private:
    desktop::App& app_;
};

class DesktopHinotesWindow final : public HinotesWindowPort {
  public:
    explicit DesktopHinotesWindow(desktop::App& app) : app_(app) {}

    core::Status<EvalFailure> evaluate_in_hinotes(const std::string& script,
                                                  std::chrono::milliseconds limit) override;
    core::Status<std::string> emit_dom_probe(const nlohmann::ordered_json& payload) override;

  private:
    desktop::App& app_;
};

}  // namespace vellumtrack::app

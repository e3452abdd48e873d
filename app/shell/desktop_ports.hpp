// The framework-free parts' views of the running application: deep-link handling and the
// script bridge's window access, over the desktop layer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app_events.hpp"
#include "deep_link.hpp"
#include "desktop/app.hpp"
#include "desktop/url_pattern.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_page.hpp"

namespace vellumtrack::app {

inline constexpr char kDomProbeEvent[] = "dom-probe";

class DesktopDeepLinks final : public deeplink::DeepLinkApp {
  public:
    // `hold_for_main_window`: a link waits until the main window's page listens, for a window
    // made again whose page is still on its way.
    explicit DesktopDeepLinks(desktop::App& app, bool hold_for_main_window = false)
        : app_(app), hold_for_main_window_(hold_for_main_window) {}

    void focus_main_window() override;
    void emit_deep_link(deeplink::DeepLinkRoute route) override;

  private:
    desktop::App& app_;
    bool hold_for_main_window_;
};

// Scripts go only to pages of the HiNotes site at `hinotes_origin` ("scheme://host[:port]"):
// the window's committed page is checked first, and the script checks its page's origin once
// more itself, for a navigation that commits on the way.
class DesktopHinotesWindow final : public HinotesWindowPort {
  public:
    DesktopHinotesWindow(desktop::App& app, std::string hinotes_origin);

    core::Status<EvalFailure> evaluate_in_hinotes(const std::string& script,
                                                  std::chrono::milliseconds limit) override;
    core::Status<std::string> emit_dom_probe(const nlohmann::ordered_json& payload) override;
    void run_off_main(std::function<void()> work) override;

  private:
    desktop::App& app_;
    std::string origin_;
    std::optional<desktop::UrlPattern> site_pages_;  // none for an unreadable origin
};

}  // namespace vellumtrack::app

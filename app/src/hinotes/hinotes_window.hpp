// The HiNotes window over the desktop layer, and the one registration through which the program
// gets the HiNotes, run and dashboard commands.
//
// The window "hinotes" is built on demand with the font-deferral script and the DOM contract at
// document start, its title hook feeding the script bridge; scripts and title answers belong to
// pages of the HiNotes site only (the committed page, never one a navigation is only heading
// for), never to another site the window may show. Its finished downloads, and those of its
// pop-ups, are logged, so that an export knows its own file. Hidden, it is cloaked (on no
// display, X11 or Wayland, and off the taskbar) while its page runs on as a visible one, and its
// pages' dialogs are answered without being shown; only where cloaking fails is it moved beyond
// every monitor. Sign-in pop-ups of its page open as "hinotes-oauth-{n}", one at a time, hidden
// or shown with the window. A page that does not load is replaced by a page of ours that says so
// in Japanese, never the engine's English one; the driver still sees the failure.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "desktop/app.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_driver.hpp"
#include "hinotes_page.hpp"
#include "hinotes_run.hpp"

namespace vellumtrack::app {

struct HinotesAutomationConfig {
    // The HiNotes site's origin ("https://host"); read by parse_hinotes_address when the window
    // is built, so a bad value fails there with "HiNotes URL の解析に失敗".
    std::string hinotes_origin = hinotes_origin_from_environment();
    std::filesystem::path config_folder;     // of settings.json; empty: could not be determined
    std::filesystem::path downloads_folder;  // empty: the desktop layer's Downloads folder
    // Embedded texts of app/scripts: font-deferral.js and hinotes-contract.js.
    std::string font_deferral_script;
    std::string contract_script;
    DriverTimings timings;
};

class DesktopHinotesPage;

// What the registration leaves behind, managed by the application so that the scheduled run finds
// it through the application handle.
class HinotesAutomation {
  public:
    HinotesAutomation(desktop::App& app, AppState& state, const HinotesBridge& bridge,
                      HinotesAutomationConfig config);
    ~HinotesAutomation();
    HinotesAutomation(const HinotesAutomation&) = delete;
    HinotesAutomation& operator=(const HinotesAutomation&) = delete;

    HinotesPage& page();
    const HinotesServices& services() const { return *services_; }

    // The HiNotes run as the command does it. Blocks for as long as the run takes: call it from
    // the blocking pool only.
    core::Result<core::HinotesRunSummary, std::string> run_hinotes_processing_task();

  private:
    std::unique_ptr<DesktopHinotesPage> page_;
    SystemPacing pacing_;
    std::unique_ptr<HinotesServices> services_;
};

// Gives bodies to open_hinotes, close_hinotes, run_hinotes_processing,
// notify_manual_run_finished, detect_login_state, get_run_preview_hinotes, get_dashboard_state,
// get_run_preview_light and open_output_folder, and has the application manage the answer.
// `bridge` must be the state's bridge with the program's window port and wrappers; `app` and
// `state` must outlive every command task. The dispatcher's tasks must run where blocking is
// allowed (the blocking pool): runs, the sign-in check and the preview wait on the page.
std::shared_ptr<HinotesAutomation> register_hinotes_commands(CommandDispatcher& dispatcher,
                                                             desktop::App& app, AppState& state,
                                                             const HinotesBridge& bridge,
                                                             HinotesAutomationConfig config);

// The run through the automation the application manages; for the scheduled run. An error text
// when register_hinotes_commands has not run.
core::Result<core::HinotesRunSummary, std::string> run_hinotes_processing_task(desktop::App& app);

}  // namespace vellumtrack::app

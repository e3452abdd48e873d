// What the HiNotes automation needs of the HiNotes window and of time, as small interfaces: the
// desktop side implements the window once (hinotes_window.hpp); tests give fakes whose time moves
// only when the code under test sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "download_watch.hpp"
#include "hinotes_bridge.hpp"
#include "hinotes_origin.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kHinotesWindowLabel = "hinotes";
inline constexpr std::string_view kHinotesUrlInvalidText = "HiNotes URL の解析に失敗";

// How ensure_window found the window "hinotes".
enum class EnsureOutcome {
    Created,      // built now
    AlreadyOpen,  // it existed; only its visibility was applied again
};

// The window "hinotes" and the page inside it. Every member blocks its caller until the main
// thread has done the work, so none may be called on the main thread.
class HinotesPage {
  public:
    virtual ~HinotesPage() = default;

    // Looks the window up afresh.
    virtual bool window_exists() = 0;

    // Creates the window when there is none; either way hides it (unless `force_visible`) when
    // the setting asks for that. The error is one text for the user.
    virtual core::Result<EnsureOutcome, std::string> ensure_window(bool force_visible) = 0;

    // Asks the window to close, as its close button does; nothing to do without a window. The
    // error is the framework's text.
    virtual core::Status<std::string> request_close() = 0;

    // Runs the contract's operation `operation` with `args` through the script bridge and waits
    // at most `limit` for its answer; an operation the contract does not know is an error answer.
    virtual core::Result<nlohmann::ordered_json, BridgeError> call(
        std::string_view operation, const nlohmann::ordered_json& args,
        std::chrono::milliseconds limit) = 0;

    // Where the page's downloads are saved. The error is the reason it is unknown.
    virtual core::Result<std::filesystem::path, std::string> downloads_folder() = 0;

    // The downloads that the windows "hinotes" have finished, each window counted apart.
    virtual const DownloadLog& download_log() = 0;

    // Page loads and downloads that the window has finished so far, counted across rebuilt
    // windows: the moments when the page is worth another look.
    virtual std::uint64_t finished_events() { return 0; }

    // Waits at most `limit` for finished_events() to pass `seen`; true once it has. A page that
    // does not report them answers false at once.
    virtual bool wait_for_event(std::uint64_t /*seen*/, std::chrono::milliseconds /*limit*/) {
        return false;
    }

    // The driver is taking the page to another address (true), or is done with that (false): a
    // question before leaving the page that comes meanwhile is the driver's to answer.
    virtual void set_driver_navigating(bool /*navigating*/) {}

    // Loads `address` into the window as its address bar would, whatever page it shows now (an
    // error page runs none of the site's scripts). A page that cannot do this says so.
    virtual core::Status<std::string> load(const std::string& /*address*/) {
        return core::err(std::string("unsupported"));
    }

    // Why the page last loaded in the window did not come (the engine's network error, or the
    // site's server error or refusal as "HTTPステータス {}"); none once a page of the site has
    // loaded.
    virtual std::optional<std::string> load_failure() { return std::nullopt; }

    // Page loads started in the window so far, counted across rebuilt windows: a mark for
    // loads_since.
    virtual std::uint64_t loads_started() { return 0; }

    struct LoadsSince {
        bool committed = false;              // the page shown now comes from one of them
        std::optional<std::string> failure;  // as load_failure(), when one of them did not come
    };
    // What became of the loads started after `mark`; a load that another one cancelled before
    // its page came is neither committed nor failed.
    virtual LoadsSince loads_since(std::uint64_t /*mark*/) { return {}; }
};

// Time as the automation sees it: a monotonic clock for its deadlines, sleeping between polls,
// and the wall clock for the stability of downloaded files.
class Pacing {
  public:
    virtual ~Pacing() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    virtual std::uint64_t wall_ms() = 0;
};

class SystemPacing final : public Pacing {
  public:
    std::chrono::steady_clock::time_point now() override;
    void sleep_for(std::chrono::milliseconds duration) override;
    std::uint64_t wall_ms() override;
};

// A wait's end, taken when the wait starts.
class Deadline {
  public:
    Deadline(Pacing& pacing, std::chrono::milliseconds limit)
        : pacing_(&pacing), end_(pacing.now() + limit) {}
    bool passed() const { return pacing_->now() >= end_; }

  private:
    Pacing* pacing_;
    std::chrono::steady_clock::time_point end_;
};

// The root of the HiNotes site, ending in "/": "https://" with any host, or "http://" for this
// machine only (tests run the site on 127.0.0.1). Anything else, a path, a query, user
// information or a fragment included, is refused with kHinotesUrlInvalidText.
core::Result<std::string, std::string> parse_hinotes_address(std::string_view origin);

inline constexpr std::string_view kDefaultHinotesOrigin = "https://hinotes.hidock.com";

// VELLUMTRACK_HINOTES_ORIGIN when it is set, otherwise the HiNotes site; unchecked.
std::string hinotes_origin_from_environment();

}  // namespace vellumtrack::app

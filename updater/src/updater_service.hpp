// The self-update's one application-wide object: whether the feed is configured, the shared
// UpdateState and the release found last. Every replacement of the state is announced through
// the listener the caller passes.
//
// Two locks, one for the state and one for the pending release; each is held only to copy its
// content in or out, never with the other and never across the network or a listener. Between
// checks and downloads the only exclusion is the busy phases of the state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "installer.hpp"
#include "release_manifest.hpp"
#include "update_feed.hpp"
#include "update_state.hpp"

namespace vellumtrack::updater {

// Receives every new state ("update-state-changed"). No lock of the service is held meanwhile.
using StateListener = std::function<void(const UpdateState&)>;
// The running byte count and the announced total after each received piece of the package.
using ProgressListener =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
// The updater's warning lines; none is written unless a sink is given.
using WarningLog = std::function<void(const std::string&)>;

inline constexpr std::string_view kCheckFailedLogPrefix = "更新確認に失敗: ";
inline constexpr std::string_view kApplyFailedLogPrefix = "更新の適用に失敗: ";

struct ApplyOutcome {
    UpdateState state;
    bool installed = false;  // false too when another check or apply was under way
};

class UpdaterService {
  public:
    // The state starts idle, with no pending release; nothing is announced.
    UpdaterService(UpdaterConfig config, std::shared_ptr<Installer> installer,
                   WarningLog warn = {});
    UpdaterService(const UpdaterService&) = delete;
    UpdaterService& operator=(const UpdaterService&) = delete;

    bool configured() const { return config_.configured; }
    // The running application's version, as the configuration writes it.
    const std::string& current_version() const { return config_.current_version; }

    UpdateState snapshot_update_state() const;
    // Stores the state, then announces it, also when it equals the old one.
    UpdateState set_update_state(const StateListener& listener, UpdateState state);

    // Blocks on the network. Unconfigured or busy: answers the state unchanged, announcing
    // nothing. Otherwise announces checking, then upToDate, available or failed, and answers that.
    UpdateState run_update_check(const StateListener& listener);

    // Whether this user may replace the installed program (the installer decides); a refusal is
    // logged. Changes no state and announces nothing.
    core::Status<UpdaterError> ensure_replaceable() const;

    // Blocks on the network. Downloads the pending release, announcing each piece as a state
    // and then to `progress`, verifies its signature and installs it. The pending release stays.
    ApplyOutcome install_pending_update(const StateListener& listener,
                                        const ProgressListener& progress);

    // Starts the installed program in place of this process. Comes back only when that failed
    // (the state then turns failed) or from a test installer.
    UpdateState restart_installed(const StateListener& listener);

  private:
    UpdateState fail(const StateListener& listener, std::string_view log_prefix,
                     const UpdaterError& error);

    const UpdaterConfig config_;
    const std::shared_ptr<Installer> installer_;
    const WarningLog warn_;

    mutable std::mutex state_mutex_;
    UpdateState state_;
    std::mutex pending_mutex_;
    std::optional<Release> pending_;
};

// The service of the running program: the configuration document's text (built into the
// program) and the endpoint override from kUpdateEndpointVariable; without an `installer`, the
// running executable is the one replaced. Text that is not a JSON object leaves the feed
// unconfigured. The warning lines go to `warn`, by default one line each on standard error.
std::unique_ptr<UpdaterService> new_updater_service(std::string_view configuration_text,
                                                    std::shared_ptr<Installer> installer = nullptr,
                                                    WarningLog warn = {});

// Writes "[updater] {line}" on standard error.
void warn_on_standard_error(const std::string& line);

}  // namespace vellumtrack::updater

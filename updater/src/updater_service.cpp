/*
 * Drives the self-update from check to install and restart, keeping one shared state and the
 * release found last. A check stores the release as pending; an install copies it, downloads and
 * verifies it through a newly opened UpdateFeed, then hands the bytes to the installer. Phase
 * changes go through set_update_state, which stores first and announces afterwards, and errors go
 * through fail.
 */
#include "updater_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace vellumtrack::updater {

UpdaterService::UpdaterService(UpdaterConfig config, std::shared_ptr<Installer> installer,
                               WarningLog warn)
    : config_(std::move(config)), installer_(std::move(installer)), warn_(std::move(warn)) {}

UpdateState UpdaterService::snapshot_update_state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

UpdateState UpdaterService::set_update_state(const StateListener& listener, UpdateState state) {
    {
        // The lock ends with this block, so a listener may call snapshot_update_state without
        // blocking on the non-recursive mutex.
        std::lock_guard lock(state_mutex_);
        state_ = state;
    }
    // A failed announcement changes nothing: the state stays replaced.
    try {
        if (listener) {
            listener(state);
        }
    } catch (...) {
    }
    return state;
}

// The message goes to the log only; the state and its listener receive just the error kind.
UpdateState UpdaterService::fail(const StateListener& listener, std::string_view log_prefix,
                                 const UpdaterError& error) {
    if (warn_) {
        warn_(std::string(log_prefix) + error.message);
    }
    return set_update_state(listener, failed_state(update_error_kind(error)));
}

UpdateState UpdaterService::run_update_check(const StateListener& listener) {
    if (!config_.configured) {
        return snapshot_update_state();
    }
    if (auto current = snapshot_update_state(); is_busy(current.phase)) {
        return current;
    }
    // Checking is a busy phase, so each return below replaces it; a path that left it standing
    // would make later checks return early.
    set_update_state(listener, phase_only(UpdatePhase::Checking));

    auto feed = UpdateFeed::open(config_);
    if (!feed) {
        return fail(listener, kCheckFailedLogPrefix, feed.error());
    }
    auto found = feed->check();
    if (!found) {
        return fail(listener, kCheckFailedLogPrefix, found.error());
    }
    if (!found->has_value()) {
        {
            // Forgets an earlier find, so it can no longer be installed. A failed check, by
            // contrast, leaves the pending release as it was.
            std::lock_guard lock(pending_mutex_);
            pending_.reset();
        }
        return set_update_state(listener, phase_only(UpdatePhase::UpToDate));
    }
    Release release = std::move(**found);
    UpdateState available = phase_only(UpdatePhase::Available);
    available.version = release.version;
    // Copied before the release is moved into pending_ below.
    const auto notes = release.notes;
    {
        // Stored before the state is announced, so a listener that reacts to available finds the
        // release in place.
        std::lock_guard lock(pending_mutex_);
        pending_ = std::move(release);
    }
    return set_update_state(listener, build_available_state(std::move(available), notes));
}

ApplyOutcome UpdaterService::install_pending_update(const StateListener& listener,
                                                    const ProgressListener& progress) {
    if (auto current = snapshot_update_state(); is_busy(current.phase)) {
        return {std::move(current), false};
    }
    std::optional<Release> release;
    {
        std::lock_guard lock(pending_mutex_);
        // A copy, so the lock is not held during the download and the release stays pending for
        // another attempt.
        release = pending_;
    }
    if (!release) {
        return {set_update_state(listener, failed_state(UpdateErrorKind::Unknown)), false};
    }

    // Announces zero bytes before the first chunk, with total and percent still absent.
    UpdateState downloading = phase_only(UpdatePhase::Downloading);
    downloading.version = release->version;
    downloading.downloaded_bytes = 0;
    set_update_state(listener, std::move(downloading));

    auto feed = UpdateFeed::open(config_);
    if (!feed) {
        return {fail(listener, kApplyFailedLogPrefix, feed.error()), false};
    }
    std::uint64_t received = 0;
    auto package = feed->download_verified(
        *release, [&](std::uint64_t chunk_bytes, std::optional<std::uint64_t> total) {
            // With 400 and then 600 bytes of 1000, this announces 400 at 40 percent, then 1000 at
            // 100. The count is read back from the state, where downloading_state has always set
            // it.
            const auto state = set_update_state(
                listener, downloading_state(release->version, received, chunk_bytes, total));
            received = *state.downloaded_bytes;
            // An exception from the progress listener is dropped here, so it cannot break off the
            // download.
            try {
                if (progress) {
                    progress(received, total);
                }
            } catch (...) {
            }
        });
    if (!package) {
        return {fail(listener, kApplyFailedLogPrefix, package.error()), false};
    }
    if (auto installed = installer_->install(*package); !installed) {
        return {fail(listener, kApplyFailedLogPrefix, installed.error()), false};
    }
    // After a successful install the phase is still downloading, which counts as busy: checks and
    // further installs return early until the state is replaced, as a failed restart does.
    return {snapshot_update_state(), true};
}

core::Status<UpdaterError> UpdaterService::ensure_replaceable() const {
    auto replaceable = installer_->ensure_replaceable();
    if (!replaceable && warn_) {
        warn_(std::string(kApplyFailedLogPrefix) + replaceable.error().message);
    }
    return replaceable;
}

UpdateState UpdaterService::restart_installed(const StateListener& listener) {
    if (auto restarted = installer_->restart(); !restarted) {
        return fail(listener, kApplyFailedLogPrefix, restarted.error());
    }
    return snapshot_update_state();
}

void warn_on_standard_error(const std::string& line) {
    std::fprintf(stderr, "[updater] %s\n", line.c_str());
}

std::unique_ptr<UpdaterService> new_updater_service(std::string_view configuration_text,
                                                    std::shared_ptr<Installer> installer,
                                                    WarningLog warn) {
    // Parsing without exceptions yields a discarded value for malformed text; it is replaced by
    // null below, which read_updater_config answers with an unconfigured result.
    const auto config = nlohmann::json::parse(configuration_text, nullptr, false);
    return std::make_unique<UpdaterService>(
        read_updater_config(config.is_discarded() ? nlohmann::json() : config,
                            std::getenv(kUpdateEndpointVariable)),
        installer ? std::move(installer) : running_program_installer(),
        warn ? std::move(warn) : WarningLog(warn_on_standard_error));
}

}  // namespace vellumtrack::updater

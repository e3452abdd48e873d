/*
 * Answers the update commands by driving the updater service and turning the states it returns
 * into answers or error texts. Both bodies pass the same guards in the same order, build
 * configuration first and service pointer second. A check ends after one service call; an apply
 * tests that the program can be replaced, checks again, installs and restarts, and leaves at the
 * first step that does not succeed. State changes reach the windows through a listener, download
 * progress through a callback of its own.
 */
#include "update_commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "settings_json.hpp"

namespace vellumtrack::app {

namespace {

using updater::UpdatePhase;
using updater::UpdateState;

// A state can arrive here without an error, since check_for_update reports any phase it does not
// expect; the fallback keeps the sentence complete.
std::string kind_name(const UpdateState& state) {
    return std::string(
        updater::error_kind_display_name(state.error.value_or(updater::UpdateErrorKind::Unknown)));
}

// The listener refers to `events` itself, so it must not be kept longer than that object lives.
updater::StateListener state_broadcast(AppEvents& events) {
    return [&events](const UpdateState& state) {
        events.emit_to_all(kUpdateStateChangedEvent, updater::update_state_json(state));
    };
}

std::string not_replaceable_text(const updater::UpdaterError& error) {
    if (error.code == updater::UpdaterErrorCode::SystemManaged) {
        return std::string(kSystemPackageText);
    }
    if (error.code != updater::UpdaterErrorCode::FolderNotWritable) {
        // Goes through a failed state so that the wording and kind name match those of a failed
        // installation.
        return apply_failed_text(updater::failed_state(updater::update_error_kind(error)));
    }
    std::string text(kFolderNotWritableTemplate);
    constexpr std::string_view kSlot = "{folder}";
    // The template must keep its slot: without it `find` gives npos and `replace` throws
    // std::out_of_range. With the folder /opt/app, "（{folder}）" becomes "（/opt/app）".
    text.replace(text.find(kSlot), kSlot.size(), error.folder.string());
    return text;
}

}  // namespace

std::string check_failed_text(const UpdateState& state) {
    return "更新を確認できませんでした（" + kind_name(state) + "）";
}

std::string apply_failed_text(const UpdateState& state) {
    return "更新の適用に失敗しました（" + kind_name(state) + "）";
}

core::Status<std::string> ensure_update_configured_build(std::string_view configuration_text) {
    // A plain search without parsing, so a marker inside a longer value counts too. An empty text
    // holds neither and passes.
    if (configuration_text.find(kPlaceholderPubkeyMarker) != std::string_view::npos ||
        configuration_text.find(kPlaceholderFeedHost) != std::string_view::npos) {
        return core::err(std::string(kDevelopmentBuildText));
    }
    return {};
}

core::Result<answers::UpdateCheckResult, std::string> check_for_update(
    std::string_view configuration_text, updater::UpdaterService* service, AppEvents& events) {
    if (auto guard = ensure_update_configured_build(configuration_text); !guard) {
        return core::err(std::move(guard).error());
    }
    // Tested after the build guard, so a development build is named as such even when it has no
    // service.
    if (service == nullptr) {
        return core::err(std::string(kUpdaterMissingText));
    }
    const auto state = service->run_update_check(state_broadcast(events));
    // Names the two good phases and not the bad ones: any other phase, not just Failed, becomes an
    // error.
    if (state.phase != UpdatePhase::Available && state.phase != UpdatePhase::UpToDate) {
        return core::err(check_failed_text(state));
    }
    answers::UpdateCheckResult answer;
    answer.available = state.phase == UpdatePhase::Available;
    if (answer.available) {
        answer.version = state.version;
        answer.notes = state.notes;
    }
    answer.current_version = service->current_version();
    return answer;
}

core::Status<std::string> apply_update(std::string_view configuration_text,
                                       updater::UpdaterService* service, AppEvents& events) {
    if (auto guard = ensure_update_configured_build(configuration_text); !guard) {
        return core::err(std::move(guard).error());
    }
    if (service == nullptr) {
        return core::err(std::string(kUpdaterMissingText));
    }
    // Nothing is checked, downloaded or changed for a program that cannot be replaced: the
    // system's package manager updates what the system owns.
    if (auto replaceable = service->ensure_replaceable(); !replaceable) {
        return core::err(not_replaceable_text(replaceable.error()));
    }
    const auto broadcast = state_broadcast(events);
    // Any phase but Available ends here with the same text, a failed check included; its details
    // are in the broadcast states.
    if (service->run_update_check(broadcast).phase != UpdatePhase::Available) {
        return core::err(std::string(kNothingToApplyText));
    }
    const auto outcome = service->install_pending_update(
        broadcast, [&events](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
            nlohmann::ordered_json progress = nlohmann::ordered_json::object();
            progress["downloaded"] = downloaded;
            // The key is present even when the size is unknown, as in
            // {"downloaded":4096,"total":null}.
            progress["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
            events.emit_to_window(kMainWindowLabel, kUpdateDownloadProgressEvent, progress);
        });
    // Comes before the test of `installed`, so that a failure is answered with its kind and not as
    // nothing to apply.
    if (outcome.state.phase == UpdatePhase::Failed) {
        return core::err(apply_failed_text(outcome.state));
    }
    if (!outcome.installed) {
        // Another check or download began in between and carries on; this one leaves it alone.
        return core::err(std::string(kNothingToApplyText));
    }
    const auto restarted = service->restart_installed(broadcast);
    if (restarted.phase == UpdatePhase::Failed) {
        return core::err(apply_failed_text(restarted));
    }
    return {};
}

void register_update_commands(CommandDispatcher& dispatcher, updater::UpdaterService* service,
                              AppEvents& events, std::string configuration_text) {
    // The bodies take a string_view into this string; each handler's shared pointer keeps it alive
    // while they run.
    const auto text = std::make_shared<const std::string>(std::move(configuration_text));
    AppEvents* sink = &events;
    dispatcher.bind<commands::CheckForUpdate>([text, service, sink](const json_walk::NoArgs&) {
        return check_for_update(*text, service, *sink);
    });
    dispatcher.bind<commands::ApplyUpdate>([text, service, sink](const json_walk::NoArgs&) {
        return apply_update(*text, service, *sink);
    });
}

}  // namespace vellumtrack::app

// The two update commands over the updater service, and the build guard in front of them.
#pragma once

#include <string>
#include <string_view>

#include "app_events.hpp"
#include "command_dispatcher.hpp"
#include "result.hpp"
#include "updater_service.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kUpdateStateChangedEvent = "update-state-changed";
inline constexpr std::string_view kUpdateDownloadProgressEvent = "update-download-progress";

// What an unconfigured configuration template carries in place of the real key and release
// host; the template and the guard must use the same texts.
inline constexpr std::string_view kPlaceholderPubkeyMarker = "REPLACE_ME_WITH_MINISIGN_PUBLIC_KEY";
inline constexpr std::string_view kPlaceholderFeedHost = "updates.vellumtrack.invalid";

inline constexpr std::string_view kDevelopmentBuildText =
    "このビルドには更新の配信先が設定されていません（開発用ビルドです）";
inline constexpr std::string_view kUpdaterMissingText = "更新モジュールが初期化されていません";
inline constexpr std::string_view kNothingToApplyText = "適用できる更新がありません";
inline constexpr std::string_view kSystemPackageText =
    "Vellumtrack "
    "はシステムのパッケージマネージャーで導入されているため、アプリからは更新できません。"
    "更新はパッケージマネージャー（apt など）から受け取ってください。";

// "{folder}" is the installed program's folder.
inline constexpr std::string_view kFolderNotWritableTemplate =
    "Vellumtrack のフォルダ（{folder}）に書き込めないため、アプリからは更新できません。"
    "このフォルダに書き込めるようにするか、書き込めるフォルダに Vellumtrack "
    "を置き直してから、もう一度お試しください。";

// "更新を確認できませんでした（{kind}）" and "更新の適用に失敗しました（{kind}）" with the
// state's error kind's display name, "Unknown" when it has none.
std::string check_failed_text(const updater::UpdateState& state);
std::string apply_failed_text(const updater::UpdateState& state);

// Refuses a build whose configuration text (as built into the program) still holds either
// placeholder anywhere.
core::Status<std::string> ensure_update_configured_build(std::string_view configuration_text);

// The bodies. `service` is null when none was created. They block on the network and run as
// tasks; every state change goes to all windows as kUpdateStateChangedEvent.
core::Result<answers::UpdateCheckResult, std::string> check_for_update(
    std::string_view configuration_text, updater::UpdaterService* service, AppEvents& events);
// apply_update answers kSystemPackageText at once when a package of the system owns the installed
// program, kFolderNotWritableTemplate when its folder cannot be written; otherwise it checks again,
// then downloads with kUpdateDownloadProgressEvent
// ({downloaded, total}) to the main window per piece, installs and restarts the program; it
// answers only when that failed (or nothing when a test installer comes back from the restart).
core::Status<std::string> apply_update(std::string_view configuration_text,
                                       updater::UpdaterService* service, AppEvents& events);

// check_for_update and apply_update. `service` (may be null) and `events` must outlive every task
// the dispatcher starts.
void register_update_commands(CommandDispatcher& dispatcher, updater::UpdaterService* service,
                              AppEvents& events, std::string configuration_text);

}  // namespace vellumtrack::app

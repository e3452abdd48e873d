// The one shared application state, built once during start-up and kept until the process ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api_key_store.hpp"
#include "download_watch.hpp"
#include "guarded.hpp"
#include "hinotes_bridge.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"
#include "run_state.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kLedgerFileName = "processing-ledger.sqlite3";

inline constexpr std::string_view kAppDataFolderUnknownText =
    "アプリデータフォルダを取得できません";
inline constexpr std::string_view kAppDataFolderNotCreatedText =
    "アプリデータフォルダを作成できません";
inline constexpr std::string_view kLedgerOpenFailedPrefix = "処理履歴データベースを開けません: ";

// Lock order: `ledger` before `run`, never the other way round. A run holds `ledger` for its whole
// length; claiming and freeing the run slot happen outside it.
struct AppState {
    AppState(std::unique_ptr<platform::ApiKeyStore> store, core::ProcessingLedger opened)
        : key_store(std::move(store)), ledger(std::move(opened)) {}

    // Holds no data; safe to use from any thread.
    std::unique_ptr<platform::ApiKeyStore> key_store;

    // No folder, empty baseline, a stability interval of 1500 ms. Always taken alone.
    DownloadWatchSlot download_watch;  // unusable: kPoisonedLockText
    // First request number 1, nobody waiting. Its table lock is always taken alone.
    BridgeState bridge;

    Guarded<core::ProcessingLedger> ledger;  // unusable: kLedgerLockFailedText
    RunSlot run;                             // unusable: kRunStateLockFailedText
};

// Creates the application data folder with its parents and opens (creating or migrating) the
// ledger in it. An empty `data_folder` means the folder could not be determined. Each failure is
// one of the three texts above, the ledger's own text appended to the last.
core::Result<std::unique_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& data_folder, std::unique_ptr<platform::ApiKeyStore> key_store);

// As above with the key store over the desktop's credential store.
core::Result<std::unique_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& data_folder);

// Keeps how the last run ended, waiting for the ledger. A failure loses it: the notice has told
// the user already.
void keep_last_run(AppState& state, const core::LastRunRecord& record);

}  // namespace vellumtrack::app

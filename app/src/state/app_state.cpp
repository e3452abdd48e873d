/*
 * Builds the application state from a data folder and a key store and reports a failed step as
 * text to display. The folder has to exist before the ledger is opened inside it, and the state is
 * constructed only from an opened ledger, so a caller gets either a complete state or an error.
 */
#include "app_state.hpp"

#include <system_error>

#include "credential_manager_key_store.hpp"

namespace vellumtrack::app {

core::Result<std::unique_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& data_folder, std::unique_ptr<platform::ApiKeyStore> key_store) {
    if (data_folder.empty()) {
        return core::err(std::string(kAppDataFolderUnknownText));
    }
    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    // The return value of create_directories is not used because it is false for a folder that
    // already exists. The error is tested first, since is_directory overwrites it.
    if (error || !std::filesystem::is_directory(data_folder, error)) {
        return core::err(std::string(kAppDataFolderNotCreatedText));
    }
    auto ledger = core::open_ledger((data_folder / kLedgerFileName).string());
    if (!ledger) {
        // The failure itself after the prefix: the ledger's message would name the database a
        // second time.
        const core::LedgerError& failure = ledger.error();
        return core::err(std::string(kLedgerOpenFailedPrefix) +
                         (failure.kind == core::LedgerError::Kind::Sqlite
                              ? core::ledger_failure_text(failure)
                              : core::ledger_error_message(failure)));
    }
    return std::make_unique<AppState>(std::move(key_store), std::move(ledger).value());
}

core::Result<std::unique_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& data_folder) {
    return create_app_state(data_folder, std::make_unique<platform::CredentialManagerKeyStore>());
}

void keep_last_run(AppState& state, const core::LastRunRecord& record) {
    // The guard lives until the end of the if, so the write happens under the lock.
    if (auto ledger = state.ledger.lock()) {
        (void)(*ledger)->set_last_run(record);
    }
}

}  // namespace vellumtrack::app

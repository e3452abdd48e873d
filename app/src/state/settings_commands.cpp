/*
 * Reads and writes the one settings file on behalf of the commands. Paths come from
 * settings_file_path, which makes sure of the folder first; writes end in persist_settings, which
 * holds the mutex. The setters for a single field go through modify_settings and so start from the
 * stored record, while save_settings and complete_setup replace that record with the one they are
 * given.
 */
#include "settings_commands.hpp"

#include <iostream>
#include <system_error>

#include "settings_file.hpp"
#include "settings_file_problem.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

std::recursive_mutex& settings_file_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

core::Result<fs::path, std::string> settings_file_path(const fs::path& config_folder) {
    if (config_folder.empty()) {
        return core::err(std::string(kConfigFolderUnknownText));
    }
    std::error_code error;
    fs::create_directories(config_folder, error);
    // create_directories reports no error for a folder that is already there, so the usual call
    // passes straight through; this test then makes sure that the path really is a folder. Both
    // calls take an error_code, so a file system failure becomes a text here and not an exception.
    if (error || !fs::is_directory(config_folder, error)) {
        return core::err(std::string(kConfigFolderNotCreatedText));
    }
    return config_folder / kSettingsFileName;
}

core::Result<core::AppSettings, std::string> load_settings_for_app(const fs::path& config_folder) {
    auto path = settings_file_path(config_folder);
    if (!path) {
        return core::err(std::move(path).error());
    }
    auto settings = core::read_settings_file(*path);
    if (!settings) {
        return core::err(settings_read_failure_message(settings.error(), *path));
    }
    return std::move(settings).value();
}

core::Status<std::string> persist_settings(const fs::path& config_folder,
                                           const core::AppSettings& settings) {
    // When modify_settings is the caller, this thread holds the mutex already. Locking it again
    // only raises its count, and other threads stay out until the outer lock is released too.
    std::lock_guard lock(settings_file_mutex());
    auto path = settings_file_path(config_folder);
    if (!path) {
        return core::err(std::move(path).error());
    }
    if (auto written = core::write_settings_file(*path, settings); !written) {
        return core::err(core::settings_error_message(written.error()));
    }
    return {};
}

core::Status<std::string> modify_settings(const fs::path& config_folder,
                                          const std::function<void(core::AppSettings&)>& change) {
    // Taken before the read, not just for the write. If one thread set `hide_hinotes_window` while
    // another set `codex_mode_acknowledged`, both could otherwise read the old record, and the
    // later write would put the other's field back.
    std::lock_guard lock(settings_file_mutex());
    auto settings = load_settings_for_app(config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    change(*settings);
    return persist_settings(config_folder, *settings);
}

core::Result<answers::SettingsView, std::string> load_settings(const fs::path& config_folder,
                                                               platform::ApiKeyStore& key_store) {
    auto settings = load_settings_for_app(config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    auto key = key_store.get();
    bool has_api_key = false;
    if (key) {
        // Two layers are told apart here: the outer result says whether the store answered, the
        // inner optional whether it holds a key. An answer without a key is therefore a success
        // with false.
        has_api_key = key->has_value();
    } else if (key.error() == platform::kKeyStoreUnavailableText) {
        // A desktop without a Secret Service must still reach its settings; the key actions and
        // an OpenAI run report the store themselves.
        std::cerr << "[settings] APIキーの保存先に接続できないため、APIキーは未設定として扱います: "
                  << key.error() << std::endl;
    } else {
        return core::err(std::move(key).error());
    }
    return answers::SettingsView{std::move(settings).value(), has_api_key};
}

core::Status<std::string> save_settings(const fs::path& config_folder,
                                        const core::AppSettings& settings) {
    return persist_settings(config_folder, settings);
}

core::Status<std::string> complete_setup(const fs::path& config_folder,
                                         core::AppSettings settings) {
    if (!core::check_setup_complete(settings)) {
        return core::err(std::string(kSetupIncompleteText));
    }
    // `settings` is this function's own copy, so the caller's record does not get the flag, even
    // when the write below fails.
    settings.setup_completed = true;
    return persist_settings(config_folder, settings);
}

core::Status<std::string> set_hide_hinotes_window(const fs::path& config_folder, bool value) {
    return modify_settings(config_folder, [value](core::AppSettings& settings) {
        settings.hide_hinotes_window = value;
    });
}

core::Status<std::string> set_codex_mode_acknowledged(const fs::path& config_folder, bool value) {
    return modify_settings(config_folder, [value](core::AppSettings& settings) {
        settings.codex_mode_acknowledged = value;
    });
}

}  // namespace vellumtrack::app

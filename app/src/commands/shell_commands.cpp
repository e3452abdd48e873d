/*
 * Binds the settings, API key, stop, recovery and folder-picking commands to the functions that
 * carry them out. Each registration moves its folders and hooks into the handlers, which run
 * later, when the command arrives. No settings are kept between calls: the folder is handed on
 * each time and the called function works from there. A failure travels back as the error text of
 * the command's result.
 */
#include "shell_commands.hpp"

#include "api_key_commands.hpp"
#include "settings_commands.hpp"
#include "settings_file_problem.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

using json_walk::NoArgs;

void register_shell_commands(CommandDispatcher& dispatcher, AppState& state,
                             std::filesystem::path config_folder) {
    // Copied into the handlers as a pointer. `key_store` is dereferenced when a command runs and
    // not here, so it must be set by then.
    AppState* shared = &state;
    // One const path for all the handlers below: copying a handler copies the pointer, and tasks
    // on several threads can read it without a lock.
    const auto folder = std::make_shared<const std::filesystem::path>(std::move(config_folder));

    dispatcher.bind<commands::LoadSettings>(
        [shared, folder](const NoArgs&) { return load_settings(*folder, *shared->key_store); });
    dispatcher.bind<commands::SaveSettings>([folder](const command_args::Settings& args) {
        return save_settings(*folder, args.settings);
    });
    dispatcher.bind<commands::CompleteSetup>([folder](const command_args::Settings& args) {
        return complete_setup(*folder, args.settings);
    });
    dispatcher.bind<commands::SetHideHinotesWindow>([folder](const command_args::Value& args) {
        return set_hide_hinotes_window(*folder, args.value);
    });
    dispatcher.bind<commands::SetCodexModeAcknowledged>([folder](const command_args::Value& args) {
        return set_codex_mode_acknowledged(*folder, args.value);
    });
    dispatcher.bind<commands::SetOpenaiApiKey>([shared](const command_args::ApiKey& args) {
        return set_openai_api_key(*shared->key_store, args.api_key);
    });
    dispatcher.bind<commands::ClearOpenaiApiKey>(
        [shared](const NoArgs&) { return clear_openai_api_key(*shared->key_store); });
    dispatcher.bind<commands::StopCurrentRun>(
        [shared](const NoArgs&) { return request_stop(shared->run); });
}

void register_settings_recovery_commands(CommandDispatcher& dispatcher,
                                         std::filesystem::path config_folder,
                                         OpenFolderFunction open_folder) {
    const auto folder = std::make_shared<const std::filesystem::path>(std::move(config_folder));
    dispatcher.bind<commands::InspectSettingsFile>(
        [folder](const NoArgs&) -> Answered<commands::InspectSettingsFile> {
            // An error means that the inspection itself failed; what the inspection found is a
            // normal answer.
            auto problem = inspect_settings_file(*folder);
            if (!problem) {
                return core::err(std::move(problem).error());
            }
            return settings_file_problem_answer(*problem);
        });
    dispatcher.bind<commands::OpenSettingsFolder>(
        [folder, open = std::move(open_folder)](const NoArgs&) -> core::Status<std::string> {
            // Asking for the file's path first turns an undeterminable folder into an error before
            // `open` is called.
            auto path = settings_file_path(*folder);
            if (!path) {
                return core::err(std::move(path).error());
            }
            return open(path->parent_path());
        });
    dispatcher.bind<commands::SetAsideSettingsFile>(
        [folder](const NoArgs&) -> Answered<commands::SetAsideSettingsFile> {
            auto aside = set_aside_settings_file(*folder, std::chrono::system_clock::now());
            if (!aside) {
                return core::err(std::move(aside).error());
            }
            // Two layers: the result has succeeded, but its optional path may be empty, which is
            // answered as nullopt and not as an error.
            return *aside ? std::optional((*aside)->string()) : std::nullopt;
        });
}

void register_pick_output_folder(CommandDispatcher& dispatcher, std::filesystem::path config_folder,
                                 std::filesystem::path home_folder, ShowFolderDialog show_dialog) {
    dispatcher.bind<commands::PickOutputFolder>([config = std::move(config_folder),
                                                 home = std::move(home_folder),
                                                 show = std::move(show_dialog)](const NoArgs&) {
        // Runs from the inside out: build the request, wait for the dialog, then test the chosen
        // folder.
        return answer_output_folder_choice(show(output_folder_dialog(config, home)));
    });
}

}  // namespace vellumtrack::app

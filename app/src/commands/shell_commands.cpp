#include "shell_commands.hpp"

#include "api_key_commands.hpp"
#include "settings_commands.hpp"
#include "settings_file_problem.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

void register_shell_commands(CommandDispatcher& dispatcher, AppState& state,
                             std::filesystem::path config_folder) {
    AppState* shared = &state;
    const auto folder = std::make_shared<const std::filesystem::path>(std::move(config_folder));

    dispatcher.set_body("load_settings", [shared, folder](const CommandArgs&) {
        return load_settings(*folder, *shared->key_store);
    });
    dispatcher.set_body("save_settings", [folder](const CommandArgs& args) {
        return null_or_error(save_settings(*folder, args.settings("settings")));
    });
    dispatcher.set_body("complete_setup", [folder](const CommandArgs& args) {
        return null_or_error(complete_setup(*folder, args.settings("settings")));
    });
    dispatcher.set_body("set_hide_hinotes_window", [folder](const CommandArgs& args) {
        return null_or_error(set_hide_hinotes_window(*folder, args.boolean("value")));
    });
    dispatcher.set_body("set_codex_mode_acknowledged", [folder](const CommandArgs& args) {
        return null_or_error(set_codex_mode_acknowledged(*folder, args.boolean("value")));
    });
    dispatcher.set_body("set_openai_api_key", [shared](const CommandArgs& args) {
        return null_or_error(set_openai_api_key(*shared->key_store, args.text("apiKey")));
    });
    dispatcher.set_body("clear_openai_api_key", [shared](const CommandArgs&) {
        return null_or_error(clear_openai_api_key(*shared->key_store));
    });
    dispatcher.set_body("stop_current_run", [shared](const CommandArgs&) {
        return null_or_error(request_stop(shared->run));
    });
}

void register_settings_recovery_commands(CommandDispatcher& dispatcher,
                                         std::filesystem::path config_folder,
                                         OpenFolderFunction open_folder) {
    const auto folder = std::make_shared<const std::filesystem::path>(std::move(config_folder));
    dispatcher.set_body("inspect_settings_file", [folder](const CommandArgs&) -> CommandResult {
        auto problem = inspect_settings_file(*folder);
        if (!problem) {
            return core::err(std::move(problem).error());
        }
        return settings_file_problem_json(*problem);
    });
    dispatcher.set_body("open_settings_folder",
                        [folder, open = std::move(open_folder)](const CommandArgs&) {
                            auto path = settings_file_path(*folder);
                            if (!path) {
                                return null_or_error(core::err(std::move(path).error()));
                            }
                            return null_or_error(open(path->parent_path()));
                        });
    dispatcher.set_body("set_aside_settings_file", [folder](const CommandArgs&) -> CommandResult {
        auto aside = set_aside_settings_file(*folder, std::chrono::system_clock::now());
        if (!aside) {
            return core::err(std::move(aside).error());
        }
        return *aside ? core::compact_json((*aside)->string()) : std::string("null");
    });
}

void register_pick_output_folder(CommandDispatcher& dispatcher, std::filesystem::path config_folder,
                                 std::filesystem::path home_folder, ShowFolderDialog show_dialog) {
    dispatcher.set_body(
        "pick_output_folder",
        [config = std::move(config_folder), home = std::move(home_folder),
         show = std::move(show_dialog)](const CommandArgs&) -> CommandResult {
            auto folder = answer_output_folder_choice(show(output_folder_dialog(config, home)));
            if (!folder) {
                return core::err(std::move(folder).error());
            }
            if (!folder->has_value()) {
                return std::string("null");
            }
            return core::compact_json(**folder);
        });
}

}  // namespace vellumtrack::app

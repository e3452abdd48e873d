// The command bodies that need nothing of the desktop framework, and the hooks through which the
// framework side adds those that do.
//
// Bodies come from the parts that own them: the re-summarisation and Codex inspection commands
// from register_resummary_commands; the bridge and probe commands from register_bridge_commands;
// the download-watch commands from register_download_watch_commands; the HiNotes window, run,
// sign-in check, preview, finish notice and dashboard commands from register_hinotes_commands;
// the schedule commands from register_schedule_commands; the update commands from
// register_update_commands.
#pragma once

#include <filesystem>
#include <functional>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "dashboard_commands.hpp"
#include "output_folder.hpp"

namespace vellumtrack::app {

// load_settings, save_settings, complete_setup, set_hide_hinotes_window,
// set_codex_mode_acknowledged, set_openai_api_key, clear_openai_api_key and stop_current_run.
// `state` must outlive every task the dispatcher starts. An empty `config_folder` means the
// configuration folder could not be determined; the settings commands then answer that.
void register_shell_commands(CommandDispatcher& dispatcher, AppState& state,
                             std::filesystem::path config_folder);

// inspect_settings_file, open_settings_folder (through `open_folder`) and
// set_aside_settings_file: the ways forward from a settings file that cannot be read.
void register_settings_recovery_commands(CommandDispatcher& dispatcher,
                                         std::filesystem::path config_folder,
                                         OpenFolderFunction open_folder);

// Framework hook of pick_output_folder: shows the system's folder dialog as asked and waits until
// it closes. Called on a task thread; the framework runs the dialog on the main thread without
// holding up other commands.
using ShowFolderDialog = std::function<FolderDialogAnswer(const FolderDialogRequest&)>;

// The dialog opens as output_folder_dialog says, with the settings read at each call.
void register_pick_output_folder(CommandDispatcher& dispatcher, std::filesystem::path config_folder,
                                 std::filesystem::path home_folder, ShowFolderDialog show_dialog);

}  // namespace vellumtrack::app

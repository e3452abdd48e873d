/*
 * Holds one list of command names, each with where its body runs and the payload keys it takes,
 * and looks names up in it. The list is built on the first call of command_table, and later calls
 * hand out the same one. find_command goes through that list and returns a pointer into it, so
 * both functions share a single copy.
 */
#include "command_table.hpp"

#include <algorithm>

namespace vellumtrack::app {

const std::vector<CommandInfo>& command_table() {
    using enum CommandRuns;
    using enum ArgType;
    // A function-local static is built once, even if several threads arrive together, and keeps
    // its place until the program ends; the pointers find_command gives out rely on that. The keys
    // of a row stand in reading order.
    static const std::vector<CommandInfo> table = {
        {"load_settings", Task, {}},
        {"save_settings", Task, {{"settings", Settings}}},
        {"complete_setup", Task, {{"settings", Settings}}},
        {"set_hide_hinotes_window", Task, {{"value", Boolean}}},
        {"set_codex_mode_acknowledged", Task, {{"value", Boolean}}},
        {"inspect_settings_file", Task, {}},
        {"open_settings_folder", Inline, {}},
        {"set_aside_settings_file", Task, {}},
        {"set_openai_api_key", Task, {{"apiKey", Text}}},
        {"clear_openai_api_key", Task, {}},
        {"pick_output_folder", Task, {}},
        {"get_dashboard_state", Task, {}},
        {"get_run_preview_light", Task, {}},
        {"get_run_preview_hinotes", Task, {}},
        {"detect_login_state", Task, {}},
        {"open_output_folder", Inline, {{"noteId", Text}}},
        {"stop_current_run", Inline, {}},
        {"run_hinotes_processing", Task, {}},
        {"notify_manual_run_finished",
         Task,
         // The program fills these in from the run it followed; the page sends none.
         {{"outcome", OptionalText},
          {"detail", OptionalText},
          {"line", OptionalText},
          {"attention", OptionalBoolean},
          {"failed", OptionalUnsigned}}},
        {"open_hinotes", Task, {{"forceVisible", OptionalBoolean}}},
        {"close_hinotes", Task, {}},
        {"run_dom_probe", Task, {}},
        {"submit_bridge_result", Task, {{"json", Text}}},
        {"submit_dom_probe", Inline, {{"json", Text}}},
        {"start_download_watch", Inline, {{"dir", Text}, {"stableMs", OptionalUnsigned}}},
        {"poll_download_watch", Inline, {}},
        {"run_resummarization", Task, {}},
        {"inspect_codex_environment", Task, {{"executablePath", OptionalText}}},
        {"update_schedule", Task, {{"schedule", Schedule}}},
        {"get_schedule_status", Task, {}},
        {"check_for_update", Task, {}},
        {"apply_update", Task, {}},
    };
    return table;
}

// Scans from the front, so the first row bearing the name would win over a later duplicate.
const CommandInfo* find_command(std::string_view name) {
    const auto& table = command_table();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const CommandInfo& info) { return info.name == name; });
    // The end iterator must not be dereferenced, hence the test first. The pointer refers to the
    // table's own row, which the caller does not own.
    return found == table.end() ? nullptr : &*found;
}

}  // namespace vellumtrack::app

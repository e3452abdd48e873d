// Every command that pages may invoke, declared once: its name, where its body runs, the struct its
// arguments are read into and the answer its body gives. The dispatcher binds bodies by these
// types, the rest of the program names commands only through them, and tests hold the capability
// documents and the page's calls to this list. The application handle and the shared state are
// supplied by the program itself and never read from the payload.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "answers.hpp"
#include "json_walk.hpp"
#include "settings.hpp"

namespace vellumtrack::app {

enum class CommandRuns {
    Inline,  // on the calling (main) thread, answered before the dispatch returns
    Task,    // as a task of the asynchronous runtime, answered when the task ends
};

template <json_walk::DeclaredName Name, CommandRuns Runs, class A, class R>
struct Command {
    static constexpr std::string_view name = Name.view();
    static constexpr CommandRuns runs = Runs;
    using Args = A;
    using Answer = R;
};

namespace command_args {

using json_walk::Member;
using json_walk::NoArgs;

struct Settings {
    core::AppSettings settings;
    static constexpr auto members() { return std::tuple{Member{"settings", &Settings::settings}}; }
};

struct Value {
    bool value = false;
    static constexpr auto members() { return std::tuple{Member{"value", &Value::value}}; }
};

struct ApiKey {
    std::string api_key;
    static constexpr auto members() { return std::tuple{Member{"apiKey", &ApiKey::api_key}}; }
};

struct NoteId {
    std::string note_id;
    static constexpr auto members() { return std::tuple{Member{"noteId", &NoteId::note_id}}; }
};

// How a run from the dashboard ended, as its sequence decided it. The program fills these in from
// the run it followed; the page sends none.
struct ManualRunEnd {
    std::optional<std::string> outcome;
    std::optional<std::string> detail;
    std::optional<std::string> line;
    std::optional<bool> attention;
    std::optional<std::size_t> failed;
    static constexpr auto members() {
        return std::tuple{
            Member{"outcome", &ManualRunEnd::outcome}, Member{"detail", &ManualRunEnd::detail},
            Member{"line", &ManualRunEnd::line}, Member{"attention", &ManualRunEnd::attention},
            Member{"failed", &ManualRunEnd::failed}};
    }
};

struct OpenHinotes {
    std::optional<bool> force_visible;
    static constexpr auto members() {
        return std::tuple{Member{"forceVisible", &OpenHinotes::force_visible}};
    }
};

// A page script's report, read on its own path.
struct PageReport {
    std::string json;
    static constexpr auto members() { return std::tuple{Member{"json", &PageReport::json}}; }
};

struct DownloadWatch {
    std::string dir;
    std::optional<std::size_t> stable_ms;
    static constexpr auto members() {
        return std::tuple{Member{"dir", &DownloadWatch::dir},
                          Member{"stableMs", &DownloadWatch::stable_ms}};
    }
};

struct CodexPath {
    std::optional<std::string> executable_path;
    static constexpr auto members() {
        return std::tuple{Member{"executablePath", &CodexPath::executable_path}};
    }
};

struct Schedule {
    core::ScheduleSettings schedule;
    static constexpr auto members() { return std::tuple{Member{"schedule", &Schedule::schedule}}; }
};

}  // namespace command_args

namespace commands {

using enum CommandRuns;
using json_walk::NoArgs;
using json_walk::Nothing;
namespace args = command_args;
using OptionalText = std::optional<std::string>;

using LoadSettings = Command<"load_settings", Task, NoArgs, answers::SettingsView>;
using SaveSettings = Command<"save_settings", Task, args::Settings, Nothing>;
using CompleteSetup = Command<"complete_setup", Task, args::Settings, Nothing>;
using SetHideHinotesWindow = Command<"set_hide_hinotes_window", Task, args::Value, Nothing>;
using SetCodexModeAcknowledged = Command<"set_codex_mode_acknowledged", Task, args::Value, Nothing>;
// None when the file reads or does not exist.
using InspectSettingsFile =
    Command<"inspect_settings_file", Task, NoArgs, std::optional<answers::SettingsFileProblem>>;
using OpenSettingsFolder = Command<"open_settings_folder", Inline, NoArgs, Nothing>;
// The path the file was moved to; none when there was no file.
using SetAsideSettingsFile = Command<"set_aside_settings_file", Task, NoArgs, OptionalText>;
using SetOpenaiApiKey = Command<"set_openai_api_key", Task, args::ApiKey, Nothing>;
using ClearOpenaiApiKey = Command<"clear_openai_api_key", Task, NoArgs, Nothing>;
// None when the user cancelled the dialog.
using PickOutputFolder = Command<"pick_output_folder", Task, NoArgs, OptionalText>;
using GetDashboardState = Command<"get_dashboard_state", Task, NoArgs, answers::DashboardState>;
using GetRunPreviewLight = Command<"get_run_preview_light", Task, NoArgs, answers::RunPreviewLight>;
using GetRunPreviewHinotes =
    Command<"get_run_preview_hinotes", Task, NoArgs, answers::RunPreviewHinotes>;
// "logged-in", "logged-out", "unknown", or "unreachable" while HiNotes does not answer.
using DetectLoginState = Command<"detect_login_state", Task, NoArgs, std::string>;
using OpenOutputFolder = Command<"open_output_folder", Inline, args::NoteId, Nothing>;
using StopCurrentRun = Command<"stop_current_run", Inline, NoArgs, Nothing>;
using RunHinotesProcessing =
    Command<"run_hinotes_processing", Task, NoArgs, answers::HinotesRunSummary>;
using NotifyManualRunFinished =
    Command<"notify_manual_run_finished", Task, args::ManualRunEnd, answers::ManualRunEnd>;
using OpenHinotes = Command<"open_hinotes", Task, args::OpenHinotes, Nothing>;
using CloseHinotes = Command<"close_hinotes", Task, NoArgs, Nothing>;
using RunDomProbe = Command<"run_dom_probe", Task, NoArgs, Nothing>;
using SubmitBridgeResult = Command<"submit_bridge_result", Task, args::PageReport, Nothing>;
using SubmitDomProbe = Command<"submit_dom_probe", Inline, args::PageReport, Nothing>;
// The number of files in the new baseline.
using StartDownloadWatch =
    Command<"start_download_watch", Inline, args::DownloadWatch, std::size_t>;
using PollDownloadWatch =
    Command<"poll_download_watch", Inline, NoArgs, answers::DownloadResolution>;
using RunResummarization =
    Command<"run_resummarization", Task, NoArgs, answers::ResummarizeRunSummary>;
using InspectCodexEnvironment =
    Command<"inspect_codex_environment", Task, args::CodexPath, answers::CodexEnvironment>;
using UpdateSchedule = Command<"update_schedule", Task, args::Schedule, Nothing>;
// None while another operation holds the ledger.
using GetScheduleStatus =
    Command<"get_schedule_status", Task, NoArgs, std::optional<answers::ScheduleStatus>>;
using CheckForUpdate = Command<"check_for_update", Task, NoArgs, answers::UpdateCheckResult>;
using ApplyUpdate = Command<"apply_update", Task, NoArgs, Nothing>;

using All =
    std::tuple<LoadSettings, SaveSettings, CompleteSetup, SetHideHinotesWindow,
               SetCodexModeAcknowledged, InspectSettingsFile, OpenSettingsFolder,
               SetAsideSettingsFile, SetOpenaiApiKey, ClearOpenaiApiKey, PickOutputFolder,
               GetDashboardState, GetRunPreviewLight, GetRunPreviewHinotes, DetectLoginState,
               OpenOutputFolder, StopCurrentRun, RunHinotesProcessing, NotifyManualRunFinished,
               OpenHinotes, CloseHinotes, RunDomProbe, SubmitBridgeResult, SubmitDomProbe,
               StartDownloadWatch, PollDownloadWatch, RunResummarization, InspectCodexEnvironment,
               UpdateSchedule, GetScheduleStatus, CheckForUpdate, ApplyUpdate>;

}  // namespace commands

struct CommandInfo {
    std::string_view name;
    CommandRuns runs;
};

inline constexpr auto kCommands = std::apply(
    [](auto... command) {
        return std::array<CommandInfo, sizeof...(command)>{
            CommandInfo{decltype(command)::name, decltype(command)::runs}...};
    },
    commands::All{});

// Exact match, letter case included; nullptr when no command bears the name.
const CommandInfo* find_command(std::string_view name);

}  // namespace vellumtrack::app

#include "dashboard_commands.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "guarded.hpp"
#include "json_writer.hpp"
#include "ledger_counts.hpp"
#include "resummarize_run.hpp"
#include "resummarize_run_command.hpp"
#include "settings_commands.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

namespace {

// A recorded path's folder; none for a path without one (a root, an empty text).
std::optional<fs::path> parent_folder(const std::optional<std::string>& recorded) {
    if (!recorded) {
        return std::nullopt;
    }
    const fs::path path(*recorded);
    if (!path.has_relative_path() || !path.has_parent_path()) {
        return std::nullopt;
    }
    return path.parent_path();
}

}  // namespace

core::Result<RunStatus, std::string> read_run_status(RunSlot& slot) {
    auto run = slot.lock();
    if (!run) {
        return core::err(std::string(kRunStateLockFailedText));
    }
    const RunState& state = **run;
    return RunStatus{state.is_running,         state.current_stage, state.processed_in_run,
                     state.target_in_run,      state.current_note,  state.wait_until_ms,
                     state.waiting_for_service};
}

void to_dashboard_note(const core::NoteRecord& record, std::string& out) {
    const auto category =
        record.last_error_category
            ? std::optional<std::string>(core::to_text(*record.last_error_category))
            : std::nullopt;
    core::JsonObjectWriter(out)
        .text("note_id", record.note_id)
        .text("original_file_name", record.original_file_name)
        .optional_text("generated_title", record.generated_title)
        .text("state", core::to_text(record.state))
        .optional_text("output_dir", record.output_dir)
        .number("attempt_count", record.attempt_count)
        .optional_text("last_error", record.last_error)
        .optional_text("last_error_category", category)
        .boolean("retryable", record.state == core::NoteState::RetryPending)
        .number("updated_at_ms",
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.updated_at_ms)))
        .close();
}

namespace {

// How the last run ended and when, for a dashboard that did not see it end; null when no run has
// ended since the last one started.
core::Result<std::string, std::string> last_run_json(core::ProcessingLedger& ledger) {
    auto last = ledger.last_run();
    if (!last) {
        return core::err(core::ledger_error_message(last.error()));
    }
    if (!*last) {
        return std::string("null");
    }
    std::string json;
    core::JsonObjectWriter(json)
        .text("outcome", core::to_text((*last)->result))
        .text("text", (*last)->line)
        .text("kind", (*last)->attention ? "warn" : "ok")
        .number("finished_at_ms",
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*last)->finished_at_ms)))
        .close();
    return json;
}

}  // namespace

core::Result<std::string, std::string> dashboard_state_json(AppState& state) {
    // Released before the ledger is tried: this command never holds both locks.
    auto status = read_run_status(state.run);
    if (!status) {
        return core::err(std::move(status).error());
    }
    // Polled every few seconds: written straight into the answer's text.
    std::string notes = "null";
    std::string last_run = "null";
    if (auto ledger = state.ledger.try_lock()) {
        auto records = (*ledger)->list_recent_note_records(kDashboardNoteLimit);
        if (!records) {
            return core::err(core::ledger_error_message(records.error()));
        }
        auto last = last_run_json(**ledger);
        if (!last) {
            return core::err(std::move(last).error());
        }
        last_run = std::move(last).value();
        notes = "[";
        for (const core::NoteRecord& record : *records) {
            if (notes.size() > 1) {
                notes += ',';
            }
            to_dashboard_note(record, notes);
        }
        notes += ']';
    } else if (ledger.error() == LockFailure::Poisoned) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    std::string json;
    json.reserve(notes.size() + last_run.size() + 160);
    core::JsonObjectWriter(json)
        .boolean("is_running", status->is_running)
        .optional_text("current_stage", status->current_stage)
        .number("processed_in_run", status->processed_in_run)
        .optional_number("target_in_run", status->target_in_run)
        .optional_text("current_note", status->current_note)
        .optional_number("wait_until_ms", status->wait_until_ms)
        .boolean("waiting_for_service", status->waiting_for_service)
        .raw("notes", notes)
        .raw("last_run", last_run)
        .close();
    return json;
}

core::Result<std::string, std::string> run_preview_light_json(const fs::path& config_folder,
                                                              AppState& state) {
    auto settings = load_settings_for_app(config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    const core::ResummaryTemplate* chosen = core::selected_resummary_template(*settings);
    if (chosen == nullptr) {
        return core::err(std::string(kTemplateNotFoundText));
    }
    std::string count = "null";
    std::string unfinished = "null";
    if (auto ledger = state.ledger.try_lock()) {
        auto eligible = (*ledger)->count_resummarize_eligible();
        if (!eligible) {
            return core::err(core::ledger_error_message(eligible.error()));
        }
        count = std::to_string(*eligible);
        auto left = count_hinotes_unfinished(**ledger);
        if (!left) {
            return core::err(core::ledger_error_message(left.error()));
        }
        unfinished = std::to_string(*left);
    } else if (ledger.error() == LockFailure::Poisoned) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    std::string json = "{\"resummarize_eligible_count\":" + count + ",\"hinotes_summary\":";
    core::write_hinotes_summary_json(settings->hinotes_summary, json);
    json += ",\"resummary_template\":";
    core::write_resummary_template_json(*chosen, json);
    json += ",\"resummary_engine\":";
    core::write_resummary_engine(settings->resummary_engine, json);
    json += ",\"hide_hinotes_window\":";
    json += settings->hide_hinotes_window ? "true" : "false";
    json += ",\"hinotes_unfinished_count\":" + unfinished + "}";
    return json;
}

std::optional<fs::path> note_output_folder(const core::NoteRecord& record) {
    if (auto folder = parent_folder(record.resummary_md_path)) {
        return folder;
    }
    if (auto folder = parent_folder(record.export_txt_path)) {
        return folder;
    }
    if (record.output_dir) {
        return fs::path(*record.output_dir);
    }
    return std::nullopt;
}

core::Status<std::string> open_output_folder(AppState& state, const std::string& note_id,
                                             const OpenFolderFunction& open_folder) {
    std::optional<fs::path> folder;
    {
        auto ledger = state.ledger.try_lock();
        if (!ledger) {
            return core::err(std::string(ledger.error() == LockFailure::Poisoned
                                             ? kLedgerLockFailedText
                                             : kLedgerBusyForFolderText));
        }
        auto record = (*ledger)->get_note_record(note_id);
        if (!record) {
            return core::err(core::ledger_error_message(record.error()));
        }
        if (!record->has_value()) {
            return core::err(std::string(kNoteNotFoundText));
        }
        folder = note_output_folder(**record);
    }
    if (!folder) {
        return core::err(std::string(kNoFolderToOpenText));
    }
    std::error_code error;
    if (!fs::is_directory(*folder, error)) {
        return core::err(std::string(kFolderMissingPrefix) + folder->string());
    }
    return open_folder(*folder);
}

void register_dashboard_commands(CommandDispatcher& dispatcher, AppState& state,
                                 fs::path config_folder, OpenFolderFunction open_folder) {
    AppState* shared = &state;
    const auto folder = std::make_shared<const fs::path>(std::move(config_folder));
    const auto opener = std::make_shared<const OpenFolderFunction>(std::move(open_folder));

    dispatcher.bind<commands::GetDashboardState>([shared](const json_walk::NoArgs&) {
        return as_written<commands::GetDashboardState>(dashboard_state_json(*shared));
    });
    dispatcher.bind<commands::GetRunPreviewLight>([shared, folder](const json_walk::NoArgs&) {
        return as_written<commands::GetRunPreviewLight>(run_preview_light_json(*folder, *shared));
    });
    dispatcher.bind<commands::OpenOutputFolder>([shared, opener](const command_args::NoteId& args) {
        return open_output_folder(*shared, args.note_id, *opener);
    });
}

}  // namespace vellumtrack::app

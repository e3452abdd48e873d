/*
 * Answers three dashboard commands from two shared sources, the run slot and the processing
 * ledger, each behind its own lock. The ledger lock is only tried: while it is busy,
 * dashboard_state and run_preview_light still answer without the ledger's part, whereas
 * open_output_folder returns an error text. A poisoned ledger lock is an error for all three.
 * Ledger rows are copied into answer types, so nothing handed to the page depends on a lock still
 * being held.
 */
#include "dashboard_commands.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "guarded.hpp"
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
    // The first test is what turns a root away, since "/" counts as its own parent. A bare "b.md"
    // has no parent and gives none; "/out/n1/b.md" gives "/out/n1".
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
    // Filled by position, so the order must follow the fields of RunStatus. current_stage and
    // current_note have the same type there, and swapping them would still compile.
    return RunStatus{state.is_running,         state.current_stage, state.processed_in_run,
                     state.target_in_run,      state.current_note,  state.wait_until_ms,
                     state.waiting_for_service};
}

answers::DashboardNote to_dashboard_note(const core::NoteRecord& record) {
    const auto category =
        record.last_error_category
            ? std::optional<std::string>(core::to_text(*record.last_error_category))
            : std::nullopt;
    // Also filled by position. A negative time is raised to 0 first, because the cast to the
    // unsigned type would turn -1 into its largest value.
    return answers::DashboardNote{
        record.note_id,
        record.original_file_name,
        record.generated_title,
        std::string(core::to_text(record.state)),
        record.output_dir,
        record.attempt_count,
        record.last_error,
        category,
        record.state == core::NoteState::RetryPending,
        static_cast<std::size_t>(std::max<std::int64_t>(0, record.updated_at_ms))};
}

namespace {

// How the last run ended and when, for a dashboard that did not see it end; none when no run has
// ended since the last one started.
core::Result<std::optional<answers::LastRun>, std::string> last_run(
    core::ProcessingLedger& ledger) {
    // The answer has two layers: the outer one tells a failed read, the inner one whether there is
    // a last run at all. Only the first is an error.
    auto last = ledger.last_run();
    if (!last) {
        return core::err(core::ledger_error_message(last.error()));
    }
    if (!*last) {
        return std::optional<answers::LastRun>();
    }
    return std::optional(answers::LastRun{
        std::string(core::to_text((*last)->result)), (*last)->line,
        answers::line_kind((*last)->attention),
        static_cast<std::size_t>(std::max<std::int64_t>(0, (*last)->finished_at_ms))});
}

}  // namespace

// The run status and the ledger rows are read one after the other, so a run may start or end
// between them and the two halves can show slightly different moments.
core::Result<answers::DashboardState, std::string> dashboard_state(AppState& state) {
    // Released before the ledger is tried: this command never holds both locks.
    auto status = read_run_status(state.run);
    if (!status) {
        return core::err(std::move(status).error());
    }
    answers::DashboardState answer;
    answer.is_running = status->is_running;
    answer.current_stage = status->current_stage;
    answer.processed_in_run = status->processed_in_run;
    answer.target_in_run = status->target_in_run;
    answer.current_note = status->current_note;
    answer.wait_until_ms = status->wait_until_ms;
    answer.waiting_for_service = status->waiting_for_service;
    // A lock that is merely busy matches neither branch: last_run and notes keep their defaults
    // and the run status is still answered.
    if (auto ledger = state.ledger.try_lock()) {
        auto records = (*ledger)->list_recent_note_records(kDashboardNoteLimit);
        if (!records) {
            return core::err(core::ledger_error_message(records.error()));
        }
        auto last = last_run(**ledger);
        if (!last) {
            return core::err(std::move(last).error());
        }
        answer.last_run = std::move(last).value();
        std::vector<answers::DashboardNote> notes;
        notes.reserve(records->size());
        for (const core::NoteRecord& record : *records) {
            notes.push_back(to_dashboard_note(record));
        }
        // Set even when there are no rows, so an empty list means the ledger was read, and none
        // means it was busy.
        answer.notes = std::move(notes);
    } else if (ledger.error() == LockFailure::Poisoned) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    return answer;
}

core::Result<answers::RunPreviewLight, std::string> run_preview_light(const fs::path& config_folder,
                                                                      AppState& state) {
    // Settings and template come before the ledger, so a failure in either is answered without
    // taking its lock.
    auto settings = load_settings_for_app(config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    const core::ResummaryTemplate* chosen = core::selected_resummary_template(*settings);
    if (chosen == nullptr) {
        return core::err(std::string(kTemplateNotFoundText));
    }
    answers::RunPreviewLight answer;
    if (auto ledger = state.ledger.try_lock()) {
        // Both counts are taken under the same lock, so they describe the same state of the
        // ledger.
        auto eligible = (*ledger)->count_resummarize_eligible();
        if (!eligible) {
            return core::err(core::ledger_error_message(eligible.error()));
        }
        answer.resummarize_eligible_count = *eligible;
        auto left = count_hinotes_unfinished(**ledger);
        if (!left) {
            return core::err(core::ledger_error_message(left.error()));
        }
        answer.hinotes_unfinished_count = *left;
    } else if (ledger.error() == LockFailure::Poisoned) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    answer.hinotes_summary = core::hinotes_summary_to_json(settings->hinotes_summary);
    answer.resummary_template = core::resummary_template_to_json(*chosen);
    answer.resummary_engine = std::string(core::resummary_engine_text(settings->resummary_engine));
    answer.hide_hinotes_window = settings->hide_hinotes_window;
    return answer;
}

// The first two records name files, so their parent is taken; output_dir is already a folder and
// is used as it stands. Passing "/out/n1" through parent_folder would wrongly give "/out". A file
// path without a usable parent falls through to the next record.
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
    // Declared outside the block so that the ledger lock is released before the disk is checked
    // and the opener runs; only the copied path is needed from there on.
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
        // The read succeeded but the ledger has no row for this id, which gets its own text.
        if (!record->has_value()) {
            return core::err(std::string(kNoteNotFoundText));
        }
        folder = note_output_folder(**record);
    }
    if (!folder) {
        return core::err(std::string(kNoFolderToOpenText));
    }
    std::error_code error;
    // The error_code form does not throw; a missing folder, one that cannot be examined and a
    // plain file all end in the same message.
    if (!fs::is_directory(*folder, error)) {
        return core::err(std::string(kFolderMissingPrefix) + folder->string());
    }
    return open_folder(*folder);
}

void register_dashboard_commands(CommandDispatcher& dispatcher, AppState& state,
                                 fs::path config_folder, OpenFolderFunction open_folder) {
    AppState* shared = &state;
    // The handlers run after this function has returned, so they must not refer to its parameters.
    // The path and the opener move into shared constant objects that the handlers keep alive, and
    // copying a handler copies only the pointers. state is held as a plain pointer and is not kept
    // alive.
    const auto folder = std::make_shared<const fs::path>(std::move(config_folder));
    const auto opener = std::make_shared<const OpenFolderFunction>(std::move(open_folder));

    dispatcher.bind<commands::GetDashboardState>(
        [shared](const json_walk::NoArgs&) { return dashboard_state(*shared); });
    dispatcher.bind<commands::GetRunPreviewLight>(
        [shared, folder](const json_walk::NoArgs&) { return run_preview_light(*folder, *shared); });
    dispatcher.bind<commands::OpenOutputFolder>([shared, opener](const command_args::NoteId& args) {
        return open_output_folder(*shared, args.note_id, *opener);
    });
}

}  // namespace vellumtrack::app

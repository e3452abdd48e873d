#include "note_worker.hpp"

#include <utility>

#include "diagnostic_log.hpp"
#include "failure_kind.hpp"
#include "note_filename.hpp"
#include "note_run.hpp"
#include "output_file.hpp"
#include "text.hpp"
#include "work_list.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// HiNotes' exports begin with a byte-order mark, so an empty one holds that much.
bool holds_no_text(std::string_view text) {
    constexpr char32_t kByteOrderMark = 0xFEFF;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t code_point = decode_utf8_at(text, at);
        if (code_point != kByteOrderMark && !is_unicode_space(code_point)) {
            return false;
        }
    }
    return true;
}

// A note HiNotes has deleted fails like a page that does not match; a failure that is not the
// note's at all says nothing of it.
bool may_have_vanished(const AutomationError& error) {
    return !error.outside_note && error.kind != AutomationError::Kind::LoginLost &&
           error.kind != AutomationError::Kind::Stopped &&
           error.kind != AutomationError::Kind::SiteUnreachable;
}

}  // namespace

LedgerResult<NoteWork> NoteWorker::work(const ListedNote& note, NoteState state,
                                        const NoteIdListedNow& listed_now) {
    progress_.set_current_note(note.label);
    if (state == NoteState::RetryPending) {
        auto resumed = ledger_.resume_retry(note.note_id, clock_.now_ms());
        if (!resumed) {
            return err(std::move(resumed).error());
        }
        state = *resumed;
    }
    auto output_dir = carry(note, state);
    if (output_dir) {
        progress_.note_processed();
        return NoteWork{{note.note_id, NoteOutcomeKind::Succeeded, std::move(*output_dir)},
                        std::nullopt,
                        std::nullopt};
    }
    if (auto* ledger_error = std::get_if<LedgerError>(&output_dir.error())) {
        return err(std::move(*ledger_error));
    }
    if (const auto* write_error = std::get_if<IoError>(&output_dir.error())) {
        return record_write_failure(note.note_id, *write_error);
    }
    DriverFailure failure = std::get<DriverFailure>(std::move(output_dir).error());
    if (failure.error.outside_note) {
        // The Downloads folder that cannot be read is this machine's, neither the note's nor
        // HiNotes': nobody pays and the run goes on.
        return judge_.charged(note.note_id, failure.error, Blame::Elsewhere);
    }
    if (listed_now && may_have_vanished(failure.error)) {
        auto current = listed_now();
        if (current && *current && **current != note.note_id) {
            return record_vanished(note, std::move(**current));
        }
        if (!current && current.error().kind == AutomationError::Kind::LoginLost) {
            failure.error = std::move(current).error();
        }
    }
    return judge_.failed(note.note_id, failure.step, failure.error);
}

LedgerResult<NoteWork> NoteWorker::record_write_failure(const std::string& note_id,
                                                        const IoError& error) {
    const bool folder = is_folder_failure(error);
    log_diagnostic("output", "note_id=" + note_id + ": " + error.message());
    const std::string shown = io_failure_message(error);
    const AutomationError failure{AutomationError::Kind::Other,
                                  "エクスポートTXTの保存に失敗しました: " + shown, folder};
    if (folder) {
        return judge_.outage(note_id, failure, std::string(kOutputFolderAbortPrefix) + shown);
    }
    return judge_.charged(note_id, failure, Blame::Note);
}

// Its failure was no fault of the note, and no later run could open it.
LedgerResult<NoteWork> NoteWorker::record_vanished(const ListedNote& note, std::string listed_id) {
    if (auto recorded =
            ledger_.record_failure(note.note_id, kVanishedNoteMessage, ErrorCategory::Other,
                                   clock_.now_ms(), Blame::Vanished);
        !recorded) {
        return err(std::move(recorded).error());
    }
    NoteWork work;
    work.replaced_by = std::move(listed_id);
    return work;
}

// Answers the folder that received the text file.
NoteWorker::StepResult<std::string> NoteWorker::carry(const ListedNote& note, NoteState state) {
    switch (state) {
        case NoteState::Detected:
            progress_.set_stage("hinotes");
            if (auto moved = advance(note, NoteState::HinotesGenerating); !moved) {
                return err(std::move(moved).error());
            }
            return generate_and_export(note);
        case NoteState::HinotesGenerating:
            progress_.set_stage("hinotes");
            return generate_and_export(note);
        case NoteState::HinotesGenerated:
            if (auto moved = advance(note, NoteState::ExportPending); !moved) {
                return err(std::move(moved).error());
            }
            return export_and_write(note);
        case NoteState::ExportPending:
            return export_and_write(note);
        default:
            // Only a row edited by hand resumes into any other state.
            return err(
                LedgerError::invalid_transition(note.note_id, state, NoteState::ExportPending));
    }
}

LedgerStatus NoteWorker::advance(const ListedNote& note, NoteState target) {
    return ledger_.advance_state(note.note_id, target, clock_.now_ms());
}

NoteWorker::StepResult<std::string> NoteWorker::generate_and_export(const ListedNote& note) {
    auto detail = driver_.open_note_by_id(note.note_id);
    if (!detail) {
        return err(DriverFailure{RunStep::OpenNote, std::move(detail).error()});
    }
    judge_.opened(note.note_id);
    if (auto judged = judge_.passed(RunStep::OpenNote); !judged) {
        return err(std::move(judged).error());
    }
    std::string title;
    if (detail->phase == NotePhase::Summarized) {
        title = std::move(detail->title);
    } else {
        if (detail->phase == NotePhase::Unsummarized) {
            if (auto started = driver_.start_generation(note.note_id, conditions_.template_name,
                                                        conditions_.language, conditions_.model);
                !started) {
                return err(DriverFailure{RunStep::Generate, std::move(started).error()});
            }
        }
        auto finished = driver_.wait_generation_complete(note.note_id);
        if (!finished) {
            return err(DriverFailure{RunStep::Generate, std::move(finished).error()});
        }
        if (auto judged = judge_.passed(RunStep::Generate); !judged) {
            return err(std::move(judged).error());
        }
        title = std::move(*finished);
    }
    if (auto stored = ledger_.record_generated(note.note_id, title, clock_.now_ms()); !stored) {
        return err(std::move(stored).error());
    }
    return export_and_write(note);
}

// A text that an earlier run exported but could not see written is not exported again.
NoteWorker::StepResult<std::string> NoteWorker::export_and_write(const ListedNote& note) {
    progress_.set_stage("export");
    auto recorded = recorded_output_content(ledger_, note.note_id, "txt");
    if (!recorded) {
        return err(std::move(recorded).error());
    }
    if (recorded->has_value()) {
        return write_text(note, std::move(**recorded), std::nullopt);
    }
    auto exported = driver_.export_note(note.note_id, note.label);
    if (!exported) {
        return err(DriverFailure{RunStep::Export, std::move(exported).error()});
    }
    // A download that holds no text is no export: nothing is written, and a later run
    // exports the note again.
    if (holds_no_text(exported->text)) {
        AutomationError empty{AutomationError::Kind::ExportDownload, std::string(kEmptyExportText)};
        empty.about_note = true;
        driver_.return_to_note_list();
        return err(DriverFailure{RunStep::Export, std::move(empty)});
    }
    if (auto judged = judge_.passed(RunStep::Export); !judged) {
        return err(std::move(judged).error());
    }
    // The text is in the ledger before the page moves on: a crash meanwhile exports nothing
    // again.
    auto written = write_text(note, std::move(exported->text), exported->file_stem);
    driver_.return_to_note_list();
    return written;
}

// `file_stem`: the stem of a fresh export's file, absent for a text recorded before.
NoteWorker::StepResult<std::string> NoteWorker::write_text(
    const ListedNote& note, std::string text, std::optional<std::string_view> file_stem) {
    auto record = registered_note(ledger_, note.note_id);
    if (!record) {
        return err(std::move(record).error());
    }
    std::string title = record->generated_title.value_or(note.label);
    if (file_stem) {
        auto chosen = choose_title(note, *record, *file_stem);
        if (!chosen) {
            return err(std::move(chosen).error());
        }
        title = std::move(*chosen);
    }

    std::string output_dir;
    auto written = write_recorded_output(
        ledger_, note.note_id, place_of_text(note, *record, title), text,
        [&](const fs::path& path) -> LedgerStatus {
            const fs::path folder = path.has_parent_path() ? path.parent_path() : output_root_;
            output_dir = utf8_lossy(folder.native());
            return ledger_.record_exported(note.note_id, utf8_lossy(path.native()), output_dir,
                                           clock_.now_ms());
        });
    if (!written) {
        return std::visit([](auto&& error) -> StepResult<std::string> { return err(error); },
                          std::move(written).error());
    }
    return output_dir;
}

// The downloaded file's stem wins over the title HiNotes showed during generation.
LedgerResult<std::string> NoteWorker::choose_title(const ListedNote& note, const NoteRecord& record,
                                                   std::string_view file_stem) {
    const std::string_view stem = trim_unicode(file_stem);
    if (!stem.empty()) {
        if (auto stored = ledger_.record_title(note.note_id, stem, clock_.now_ms()); !stored) {
            return err(std::move(stored).error());
        }
        return std::string(stem);
    }
    return record.generated_title.value_or(note.label);
}

// A file an earlier run wrote is replaced in place; otherwise a new one is named.
OutputPlace NoteWorker::place_of_text(const ListedNote& note, const NoteRecord& record,
                                      const std::string& title) {
    OutputPlace place;
    if (record.export_txt_path) {
        place.recorded = fs::path(*record.export_txt_path);
    }
    place.folder = output_root_;
    place.stem = render_file_name(file_name_template_,
                                  build_file_name_values(clock_.local_stamp(), note.label, title));
    place.extension = "txt";
    return place;
}

}  // namespace vellumtrack::core

#include "resummarize_run.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "file_io.hpp"
#include "note_filename.hpp"
#include "output_file.hpp"
#include "recorded_output.hpp"
#include "resummary_template.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// A failure recorded against the note; the run goes on with the next one unless the failure
// would meet every later note too.
struct NoteFailure {
    std::string message;
    ErrorCategory category = ErrorCategory::Other;
    Blame blame = Blame::Note;
    std::optional<std::string> abort_reason{};
};

// The engine gave up because a stop was requested.
struct EngineStopped {};

using EngineAnswer = std::variant<std::string, NoteFailure, EngineStopped>;

EngineAnswer ask_engine(ResummaryClient& client, const NoteRecord& record, const std::string& title,
                        const ResummaryTemplate& resummary_template, const std::string& model) {
    constexpr std::string_view kReadFailed = "エクスポートTXTの読み込みに失敗しました: ";
    auto text = read_file(fs::path(*record.export_txt_path));
    if (!text) {
        return NoteFailure{std::string(kReadFailed) + text.error().message()};
    }
    if (!is_valid_utf8(*text)) {
        return NoteFailure{std::string(kReadFailed) +
                           std::make_error_code(std::errc::illegal_byte_sequence).message()};
    }
    const ResummaryTemplateValues values{*text, *text, title};
    auto answer = client.resummarize(
        render_resummary_template(resummary_template.system_instructions, values),
        render_resummary_template(resummary_template.prompt_body, values), model);
    if (answer) {
        return std::move(*answer);
    }
    if (answer.error().kind == ResummaryError::Kind::Stopped) {
        return EngineStopped{};
    }
    NoteFailure failure{resummary_error_message(answer.error()), ErrorCategory::ApiError,
                        resummary_error_blame(answer.error())};
    if (failure.blame == Blame::Elsewhere) {
        failure.abort_reason = std::string(kResummaryEngineAbortPrefix) + failure.message;
    }
    return failure;
}

// A Markdown file written before is replaced in place; otherwise a new one is named.
OutputPlace place_of_answer(Clock& clock, const NoteRecord& record, const std::string& title,
                            const fs::path& output_folder, std::string_view file_name_template) {
    OutputPlace place;
    if (record.resummary_md_path) {
        place.recorded = fs::path(*record.resummary_md_path);
    }
    place.folder = output_folder;
    place.stem = render_file_name(
        file_name_template,
        build_file_name_values(clock.local_stamp(), record.original_file_name, title));
    place.extension = "md";
    return place;
}

// Moves the note into resummarizing; one left there by an unfinished run already is.
LedgerStatus take_up(ProcessingLedger& ledger, Clock& clock, const NoteRecord& record) {
    if (record.state == NoteState::RetryPending) {
        auto resumed = ledger.resume_retry(record.note_id, clock.now_ms());
        if (!resumed) {
            return err(std::move(resumed).error());
        }
        return {};
    }
    if (record.state == NoteState::Exported) {
        return ledger.advance_state(record.note_id, NoteState::Resummarizing, clock.now_ms());
    }
    return {};
}

}  // namespace

bool is_resummarize_eligible(const NoteRecord& record) {
    switch (record.state) {
        case NoteState::Exported:
        case NoteState::Resummarizing:
            return true;
        case NoteState::RetryPending:
            return record.retry_from == NoteState::Resummarizing;
        default:
            return false;
    }
}

LedgerResult<ResummarizeRunSummary> resummarize_notes(
    ResummaryClient& client, ProcessingLedger& ledger, Clock& clock, const fs::path& output_folder,
    std::string_view file_name_template, const ResummaryTemplate& resummary_template,
    const std::string& model, const StopSignal& stop, RunProgress& progress) {
    auto listed = ledger.list_note_records();
    if (!listed) {
        return err(std::move(listed).error());
    }
    std::vector<NoteRecord>& records = *listed;
    std::stable_sort(records.begin(), records.end(), [](const NoteRecord& a, const NoteRecord& b) {
        return a.updated_at_ms < b.updated_at_ms;
    });

    ResummarizeRunSummary summary;
    for (const NoteRecord& record : records) {
        if (!is_resummarize_eligible(record)) {
            continue;
        }
        if (stop.is_stop_requested()) {
            summary.stopped = true;
            break;
        }
        if (!record.export_txt_path) {
            summary.skipped_missing_output_dir.push_back(record.note_id);
            continue;
        }
        const std::string title = record.generated_title.value_or(record.original_file_name);
        progress.set_current_note(title);
        if (auto taken = take_up(ledger, clock, record); !taken) {
            return err(std::move(taken).error());
        }

        // An answer received before the run ended is not asked for again.
        auto received = recorded_output_content(ledger, record.note_id, "md");
        if (!received) {
            return err(std::move(received).error());
        }
        EngineAnswer answer = received->has_value()
                                  ? EngineAnswer(std::move(**received))
                                  : ask_engine(client, record, title, resummary_template, model);
        if (std::holds_alternative<EngineStopped>(answer)) {
            // A stop is no failure: the note goes back exactly as it was listed.
            if (auto restored = ledger.restore_state(record); !restored) {
                return err(std::move(restored).error());
            }
            summary.stopped = true;
            break;
        }
        if (const auto* text = std::get_if<std::string>(&answer)) {
            std::string path_text;
            auto written = write_recorded_output(
                ledger, record.note_id,
                place_of_answer(clock, record, title, output_folder, file_name_template), *text,
                [&](const fs::path& path) -> LedgerStatus {
                    path_text = utf8_lossy(path.native());
                    if (auto stored = ledger.set_note_column(
                            record.note_id, NoteColumn::ResummaryMdPath, path_text, clock.now_ms());
                        !stored) {
                        return stored;
                    }
                    return ledger.advance_state(record.note_id, NoteState::Completed,
                                                clock.now_ms());
                });
            if (written) {
                progress.note_processed();
                summary.processed.push_back(
                    {record.note_id, NoteOutcomeKind::Succeeded, std::move(path_text)});
                continue;
            }
            if (auto* ledger_error = std::get_if<LedgerError>(&written.error())) {
                return err(std::move(*ledger_error));
            }
            const IoError& write_error = std::get<IoError>(written.error());
            NoteFailure failure{"再要約結果の保存に失敗しました: " + write_error.message()};
            if (is_folder_failure(write_error)) {
                failure.blame = Blame::Elsewhere;
                failure.abort_reason =
                    std::string(kResummaryFolderAbortPrefix) + write_error.message();
            }
            answer = std::move(failure);
        }
        auto& failure = std::get<NoteFailure>(answer);
        if (auto recorded = ledger.record_failure(record.note_id, failure.message, failure.category,
                                                  clock.now_ms(), failure.blame);
            !recorded) {
            return err(std::move(recorded).error());
        }
        summary.processed.push_back(
            {record.note_id, NoteOutcomeKind::Failed, std::move(failure.message)});
        if (failure.abort_reason) {
            summary.aborted_reason = std::move(failure.abort_reason);
            break;
        }
    }
    progress.set_current_note(std::nullopt);
    return summary;
}

std::optional<std::string> scheduled_resummary_detail(const ResummarizeRunSummary& summary) {
    const NoteOutcome* first_failed = nullptr;
    std::size_t failed = 0;
    for (const NoteOutcome& outcome : summary.processed) {
        if (outcome.outcome == NoteOutcomeKind::Failed) {
            first_failed = first_failed != nullptr ? first_failed : &outcome;
            ++failed;
        }
    }
    if (first_failed == nullptr) {
        return std::nullopt;
    }
    return "再要約した " + std::to_string(summary.processed.size()) + " 件中 " +
           std::to_string(failed) + " 件が失敗しました: " + first_failed->detail;
}

}  // namespace vellumtrack::core

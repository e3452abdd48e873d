#include "resummarize_run.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "blame_keeper.hpp"
#include "diagnostic_log.hpp"
#include "failure_kind.hpp"
#include "file_io.hpp"
#include "note_filename.hpp"
#include "output_file.hpp"
#include "recorded_output.hpp"
#include "resummary_template.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// A failed note, and what the failure shows of itself; `abort_reason` is the run's reason should
// the failure end it.
struct NoteFailure {
    std::string message;
    ErrorCategory category = ErrorCategory::Other;
    FailureEvidence evidence = FailureEvidence::AboutNote;
    std::string abort_reason{};
};

// The engine gave up because a stop was requested.
struct EngineStopped {};

using EngineAnswer = std::variant<std::string, NoteFailure, EngineStopped>;

ChargedFailure as_charged(const NoteFailure& failure) {
    return ChargedFailure{failure.message, failure.category};
}

NoteFailure engine_failure(const ResummaryError& error) {
    std::string message = resummary_error_message(error);
    std::string abort_reason = std::string(kResummaryEngineAbortPrefix) + message;
    return NoteFailure{std::move(message), ErrorCategory::ApiError, resummary_error_evidence(error),
                       std::move(abort_reason)};
}

// The folder or the drive that holds the file is gone or cannot be reached: the user's storage,
// which would fail every note alike. A file missing from a folder that is there is the note's own:
// the folder itself, asked at once since it costs no service a question, answers.
bool storage_is_out(const fs::path& file, const IoError& error) {
    switch (failure_kind_of(error)) {
        case FailureKind::Unreachable:
        case FailureKind::TimedOut:
            return true;
        case FailureKind::Missing: {
            std::error_code folder_error;
            const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
            return !fs::is_directory(folder, folder_error);
        }
        default:
            return false;
    }
}

// Only a file that is there and cannot be read, or is not text, is the note's own.
NoteFailure read_failure(const NoteRecord& record, const fs::path& file, const IoError& error) {
    log_diagnostic("resummary", "note_id=" + record.note_id + ": " + error.message());
    const std::string shown = io_failure_message(error);
    NoteFailure failure{"エクスポートTXTの読み込みに失敗しました: " + shown};
    if (storage_is_out(file, error)) {
        failure.evidence = FailureEvidence::Service;
        failure.abort_reason = std::string(kExportFolderAbortPrefix) + shown;
    }
    return failure;
}

EngineAnswer ask_engine(ResummaryClient& client, const NoteRecord& record, const std::string& title,
                        const ResummaryTemplate& resummary_template, const std::string& model) {
    const fs::path file(*record.export_txt_path);
    auto text = read_file(file);
    if (!text) {
        return read_failure(record, file, text.error());
    }
    if (!is_valid_utf8(*text)) {
        return read_failure(record, file, std::make_error_code(std::errc::illegal_byte_sequence));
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
    return engine_failure(answer.error());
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

namespace {

// One run's notes against the engine. A failure that proves nothing by itself waits, with the
// note left in resummarizing, until the next note's answer or the engine's answer to a small
// question decides whether the note pays.
class ResummaryRun {
  public:
    ResummaryRun(ResummaryClient& client, ProcessingLedger& ledger, Clock& clock,
                 const fs::path& output_folder, std::string_view file_name_template,
                 const ResummaryTemplate& resummary_template, const std::string& model,
                 const StopSignal& stop, RunProgress& progress)
        : client_(client),
          ledger_(ledger),
          clock_(clock),
          output_folder_(output_folder),
          file_name_template_(file_name_template),
          resummary_template_(resummary_template),
          model_(model),
          stop_(stop),
          progress_(progress) {}

    LedgerResult<ResummarizeRunSummary> run();

  private:
    enum class Next { GoOn, End };

    // A failure set aside, with the note as listed, to ask it again.
    struct Pending {
        NoteFailure failure;
        NoteRecord record;
    };
    using SetAside = BlameKeeper<Pending>::SetAside;

    LedgerResult<Next> work_on(const NoteRecord& record);
    // The note taken up: its answer asked for (unless received before), written, or failed.
    LedgerResult<Next> answer(const NoteRecord& record);
    LedgerStatus write_answer(const NoteRecord& record, const std::string& title,
                              const std::string& text, EngineAnswer& answer);
    LedgerResult<Next> failed(const NoteRecord& record, NoteFailure failure);
    LedgerStatus charge(const std::string& note_id, const NoteFailure& failure, Blame blame);
    // The failures set aside as `blame` says.
    LedgerStatus settle(std::vector<SetAside> asides, Blame blame);
    // Whoever is still set aside: the note's own when `own`, else no note's.
    LedgerStatus settle_set_aside(bool own);
    // The engine's control decides every note set aside.
    LedgerResult<Next> ask_control();

    ResummaryClient& client_;
    ProcessingLedger& ledger_;
    Clock& clock_;
    const fs::path& output_folder_;
    std::string_view file_name_template_;
    const ResummaryTemplate& resummary_template_;
    const std::string& model_;
    const StopSignal& stop_;
    RunProgress& progress_;
    ResummarizeRunSummary summary_;
    BlameKeeper<Pending> keeper_{ledger_, clock_, summary_.processed};
    // The engine changed how it asks once in this run: the notes it failed were asked again.
    bool adapted_ = false;
};

LedgerResult<ResummarizeRunSummary> ResummaryRun::run() {
    auto listed = ledger_.list_note_records();
    if (!listed) {
        return err(std::move(listed).error());
    }
    std::vector<NoteRecord>& records = *listed;
    std::stable_sort(records.begin(), records.end(), [](const NoteRecord& a, const NoteRecord& b) {
        return a.updated_at_ms < b.updated_at_ms;
    });
    progress_.set_target(static_cast<std::uint32_t>(
        std::count_if(records.begin(), records.end(), [](const NoteRecord& record) {
            return is_resummarize_eligible(record) && record.export_txt_path.has_value();
        })));

    for (const NoteRecord& record : records) {
        if (!is_resummarize_eligible(record)) {
            continue;
        }
        if (stop_.is_stop_requested()) {
            summary_.stopped = true;
            break;
        }
        auto next = work_on(record);
        if (!next) {
            return err(std::move(next).error());
        }
        if (*next == Next::End) {
            break;
        }
    }
    // A stop tells nothing of the engine: what was set aside is no note's. Otherwise no later
    // note decided, and the control does.
    while (keeper_.has_set_aside() && !summary_.stopped) {
        auto next = ask_control();
        if (!next) {
            return err(std::move(next).error());
        }
    }
    if (auto settled = settle_set_aside(/*own=*/false); !settled) {
        return err(std::move(settled).error());
    }
    progress_.set_current_note(std::nullopt);
    return std::move(summary_);
}

LedgerResult<ResummaryRun::Next> ResummaryRun::work_on(const NoteRecord& record) {
    if (!record.export_txt_path) {
        summary_.skipped_missing_output_dir.push_back(record.note_id);
        return Next::GoOn;
    }
    if (auto taken = take_up(ledger_, clock_, record); !taken) {
        return err(std::move(taken).error());
    }
    return answer(record);
}

LedgerResult<ResummaryRun::Next> ResummaryRun::answer(const NoteRecord& record) {
    const std::string title = record.generated_title.value_or(record.original_file_name);
    progress_.set_current_note(title);
    // An answer received before the run ended is not asked for again.
    auto received = recorded_output_content(ledger_, record.note_id, "md");
    if (!received) {
        return err(std::move(received).error());
    }
    const bool asked = !received->has_value();
    EngineAnswer answer = asked ? ask_engine(client_, record, title, resummary_template_, model_)
                                : EngineAnswer(std::move(**received));
    if (std::holds_alternative<EngineStopped>(answer)) {
        // A stop is no failure: the note goes back exactly as it was listed.
        if (auto restored = ledger_.restore_state(record); !restored) {
            return err(std::move(restored).error());
        }
        summary_.stopped = true;
        return Next::End;
    }
    if (const auto* text = std::get_if<std::string>(&answer)) {
        if (asked) {
            // The engine answered this note: the notes set aside failed on their own.
            if (auto recorded = settle(keeper_.passed(RunStep::Resummarize), Blame::Note);
                !recorded) {
                return err(std::move(recorded).error());
            }
        }
        if (auto written = write_answer(record, title, *text, answer); !written) {
            return err(std::move(written).error());
        }
        if (std::holds_alternative<std::string>(answer)) {
            return Next::GoOn;
        }
    }
    return failed(record, std::get<NoteFailure>(std::move(answer)));
}

// Leaves a NoteFailure in `answer` when the file could not be written.
LedgerStatus ResummaryRun::write_answer(const NoteRecord& record, const std::string& title,
                                        const std::string& text, EngineAnswer& answer) {
    std::string path_text;
    auto written = write_recorded_output(
        ledger_, record.note_id,
        place_of_answer(clock_, record, title, output_folder_, file_name_template_), text,
        [&](const fs::path& path) -> LedgerStatus {
            path_text = utf8_lossy(path.native());
            return ledger_.record_completed(record.note_id, path_text, clock_.now_ms());
        });
    if (written) {
        progress_.note_processed();
        summary_.processed.push_back(
            {record.note_id, NoteOutcomeKind::Succeeded, std::move(path_text)});
        return {};
    }
    if (auto* ledger_error = std::get_if<LedgerError>(&written.error())) {
        return err(std::move(*ledger_error));
    }
    const IoError& write_error = std::get<IoError>(written.error());
    log_diagnostic("resummary", "note_id=" + record.note_id + ": " + write_error.message());
    const std::string shown = io_failure_message(write_error);
    NoteFailure failure{"再要約結果の保存に失敗しました: " + shown};
    if (is_folder_failure(write_error)) {
        failure.evidence = FailureEvidence::Service;
        failure.abort_reason = std::string(kResummaryFolderAbortPrefix) + shown;
    }
    answer = std::move(failure);
    return {};
}

LedgerResult<ResummaryRun::Next> ResummaryRun::failed(const NoteRecord& record,
                                                      NoteFailure failure) {
    const Verdict verdict =
        keeper_.failed(record.note_id, RunStep::Resummarize, failure.evidence, {failure, record});
    // An outage's failure is no note's: the run's counts leave it out.
    if (verdict != Verdict::Outage) {
        summary_.processed.push_back(
            {record.note_id, NoteOutcomeKind::Failed, failure.message, failure.category});
    }
    switch (verdict) {
        case Verdict::NotePays:
            if (auto recorded = charge(record.note_id, failure, Blame::Note); !recorded) {
                return err(std::move(recorded).error());
            }
            return Next::GoOn;
        case Verdict::Undecided:
            return Next::GoOn;
        case Verdict::Control:
            return ask_control();
        case Verdict::Outage:
            break;
    }
    if (auto recorded = charge(record.note_id, failure, Blame::Elsewhere); !recorded) {
        return err(std::move(recorded).error());
    }
    if (auto settled = settle_set_aside(/*own=*/false); !settled) {
        return err(std::move(settled).error());
    }
    summary_.aborted_reason = std::move(failure.abort_reason);
    return Next::End;
}

LedgerStatus ResummaryRun::charge(const std::string& note_id, const NoteFailure& failure,
                                  Blame blame) {
    if (auto recorded = keeper_.charge(note_id, as_charged(failure), blame); !recorded) {
        return err(std::move(recorded).error());
    }
    return {};
}

LedgerStatus ResummaryRun::settle(std::vector<SetAside> asides, Blame blame) {
    return keeper_.settle(std::move(asides), blame, [](const SetAside& aside) {
        return as_charged(aside.failure.kept.failure);
    });
}

LedgerStatus ResummaryRun::settle_set_aside(bool own) {
    return settle(keeper_.take_set_aside(), own ? Blame::Note : Blame::Elsewhere);
}

// A small request down the same path as the notes' tells whether the engine works: then their
// failures were their own. An engine that works only once its client changed how it asks failed
// none of them: they are asked again, once per run.
LedgerResult<ResummaryRun::Next> ResummaryRun::ask_control() {
    auto answered = client_.probe(model_);
    if (!answered) {
        if (answered.error().kind == ResummaryError::Kind::Stopped) {
            summary_.stopped = true;
        } else {
            summary_.aborted_reason = engine_failure(answered.error()).abort_reason;
        }
        if (auto settled = settle_set_aside(/*own=*/false); !settled) {
            return err(std::move(settled).error());
        }
        return Next::End;
    }
    if (!answered->adapted || adapted_) {
        if (auto settled = settle_set_aside(/*own=*/true); !settled) {
            return err(std::move(settled).error());
        }
        return Next::GoOn;
    }
    adapted_ = true;
    std::vector<SetAside> asked_again = keeper_.take_set_aside();
    keeper_.unlist(asked_again);
    for (auto aside = asked_again.begin(); aside != asked_again.end(); ++aside) {
        auto next = answer(aside->failure.kept.record);
        if (!next) {
            return next;
        }
        if (*next == Next::GoOn) {
            continue;
        }
        // The run ends before the others were asked again: a stop puts them back as they were
        // listed, an outage met them too.
        for (auto rest = std::next(aside); rest != asked_again.end(); ++rest) {
            auto settled = summary_.stopped ? ledger_.restore_state(rest->failure.kept.record)
                                            : charge(rest->note_id, rest->failure.kept.failure,
                                                     Blame::Elsewhere);
            if (!settled) {
                return err(std::move(settled).error());
            }
        }
        return Next::End;
    }
    return Next::GoOn;
}

}  // namespace

LedgerResult<ResummarizeRunSummary> resummarize_notes(
    ResummaryClient& client, ProcessingLedger& ledger, Clock& clock, const fs::path& output_folder,
    std::string_view file_name_template, const ResummaryTemplate& resummary_template,
    const std::string& model, const StopSignal& stop, RunProgress& progress) {
    return ResummaryRun(client, ledger, clock, output_folder, file_name_template,
                        resummary_template, model, stop, progress)
        .run();
}

std::optional<std::string> scheduled_resummary_detail(const ResummarizeRunSummary& summary) {
    // The failure most notes met, the first one met among equals: one note's own diagnostic
    // never hides a cause that many shared.
    std::vector<std::pair<const std::string*, std::size_t>> causes;
    std::size_t failed = 0;
    for (const NoteOutcome& outcome : summary.processed) {
        if (outcome.outcome != NoteOutcomeKind::Failed) {
            continue;
        }
        ++failed;
        const auto known = std::find_if(causes.begin(), causes.end(), [&](const auto& cause) {
            return *cause.first == outcome.detail;
        });
        if (known == causes.end()) {
            causes.emplace_back(&outcome.detail, 1);
        } else {
            ++known->second;
        }
    }
    if (failed == 0) {
        return std::nullopt;
    }
    const auto most =
        std::max_element(causes.begin(), causes.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return "再要約した " + std::to_string(summary.processed.size()) + " 件中 " +
           std::to_string(failed) + " 件が失敗しました: " + *most->first;
}

}  // namespace vellumtrack::core

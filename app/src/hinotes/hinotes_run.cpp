/*
 * Drives the HiNotes page for a note run, a sign-in check and a preview, closes its window, and
 * binds these operations to the dispatcher's commands. The run, the check and the preview share
 * one slot: they claim it with begin_run, and an EndRunGuard gives it back on whatever path they
 * leave. The run and the preview then take the ledger lock, in that order after the slot, and hand
 * the driver and the ledger to the core functions. Failures travel back as texts in a Result, and
 * exceptions are turned into such texts before they reach the dispatcher.
 */
#include "hinotes_run.hpp"

#include <exception>
#include <utility>

#include "guarded.hpp"
#include "ledger_counts.hpp"
#include "note_run.hpp"
#include "resummarize_run_command.hpp"
#include "run_state.hpp"
#include "settings_commands.hpp"
#include "settings_json.hpp"
#include "system_clock.hpp"

namespace vellumtrack::app {

namespace {

using Json = nlohmann::ordered_json;
namespace protocol = hinotes_protocol;
using json_walk::NoArgs;
using protocol::Phase;

// The answer of `Op`, or none when the page gives no answer or not the one declared.
template <class Op>
std::optional<typename Op::Answer> ask_page(const HinotesServices& services) {
    // The operation goes out with default arguments, and the wait for its answer is bounded by
    // answer_limit. A failed call and an answer that does not read as Op's declared type both end
    // as nullopt, so callers cannot tell the two apart.
    auto answer = services.page.call(Op::name, protocol::to_page(typename Op::Args{}),
                                     services.timings.answer_limit);
    if (!answer) {
        return std::nullopt;
    }
    auto read = protocol::read_answer<Op>(*answer);
    if (!read) {
        return std::nullopt;
    }
    return std::move(read).value();
}

// Empty when the page gives no readable list; nothing is reported.
std::vector<std::string> read_template_labels(const HinotesServices& services) {
    // Without a window there is nobody to ask, so the call and its possible wait are skipped.
    if (!services.page.window_exists()) {
        return {};
    }
    auto answer = ask_page<protocol::ReadTemplateLabels>(services);
    return answer ? std::move(answer->labels) : std::vector<std::string>{};
}

// Runs the work on the calling thread and hands its Result back untouched; only an exception is
// rewritten, as an error text behind kRunFailedPrefix. The return type is the work's own, so that
// type must be constructible from core::err of a string.
template <class F>
auto guarded_run(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& error) {
        return core::err(std::string(kRunFailedPrefix) + error.what());
    } catch (...) {
        return core::err(std::string(kRunFailedPrefix) + "不明なエラー");
    }
}

}  // namespace

core::Result<core::HinotesRunSummary, std::string> run_hinotes_pipeline(
    const HinotesServices& services) {
    // Read once: a change saved during the wait applies to the next run.
    auto settings = load_settings_for_app(services.config_folder);
    // Settings that cannot be read end the run before the slot is claimed, so this return has
    // nothing to release.
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    auto stop = begin_run(services.state.run, kStageHinotesWait, /*hidden=*/false);
    if (!stop) {
        return core::err(std::move(stop).error());
    }
    // Declared first so that it goes last: the ledger, then the driver, then the slot.
    EndRunGuard release_slot(services.state.run);

    // Counted in sleeps, so that the recorder's upload gets its minutes even if the clock jumps.
    const std::uint64_t steps = std::uint64_t{settings->wait_minutes} * 60;
    // With wait_minutes at 5 and the default wait_step of 1000 ms, steps is 300 and the announced
    // end lies 300,000 ms after the current wall time. At 0 minutes no end is announced and the
    // loop below does not run.
    if (steps > 0) {
        const auto step_ms = static_cast<std::uint64_t>(services.wait_step.count());
        set_run_wait_until(services.state.run, services.pacing.wall_ms() + steps * step_ms);
    }
    // The flag is read before every sleep, so a stop is noticed after at most one wait_step. It
    // ends only the wait: the function goes on, and the same flag reaches run_notes through
    // stop_signal.
    for (std::uint64_t step = 0; step < steps && !(*stop)->load(); ++step) {
        services.pacing.sleep_for(services.wait_step);
    }
    set_run_stage(services.state.run, kStageHinotes);

    RunSlotProgress progress(services.state.run);
    WebviewHiNotesDriver driver(services.page, services.pacing, services.address, services.timings);
    driver.report_waiting_to(progress);
    // Taken only after the initial wait, so that other users of the ledger are not held up during
    // those minutes. From here the lock stays until the function returns, which also covers the
    // count of unfinished notes.
    auto ledger = services.state.ledger.lock();
    if (!ledger) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    // The last run's end is shown until this one has its own.
    (void)(*ledger)->clear_last_run();
    SystemClock clock;
    StopFlagSignal stop_signal(*stop);
    // The unlimited switch wins over the number: with it set, max_notes_per_run is ignored and the
    // limit becomes the largest 32-bit value.
    const std::uint32_t limit =
        settings->max_notes_per_run_unlimited ? kUnlimitedNotes : settings->max_notes_per_run;
    auto summary =
        core::run_notes(driver, **ledger, clock, std::filesystem::path(settings->output_root),
                        settings->hinotes_summary, limit, settings->export_file_name_template,
                        stop_signal, progress);
    if (!summary) {
        return core::err(core::run_notes_error_message(summary.error()));
    }
    // What is left is the ledger's to say: a note that failed earlier in this run, or in one
    // before, is left as much as the notes after an early end.
    auto unfinished = count_hinotes_unfinished(**ledger);
    if (!unfinished) {
        return core::err(core::ledger_error_message(unfinished.error()));
    }
    // The two figures are added without being compared: 3 unfinished notes in the ledger and 2
    // unopened ones give 5. A note that appeared in both would count twice.
    summary->unprocessed_notes = *unfinished + static_cast<std::uint32_t>(summary->unopened.size());
    return std::move(summary).value();
}

core::Result<core::HinotesRunSummary, std::string> run_hinotes_processing_task(
    const HinotesServices& services) {
    // By the time an exception becomes a text here, unwinding has already destroyed the pipeline's
    // locals, so the ledger lock and the slot are free again.
    return guarded_run([&] { return run_hinotes_pipeline(services); });
}

answers::HinotesRunSummary hinotes_run_summary_answer(const core::HinotesRunSummary& summary) {
    // The values go in by position, so their order must follow the declaration of
    // answers::HinotesRunSummary.
    return answers::HinotesRunSummary{answers::processed_notes(summary.processed, "exported"),
                                      summary.skipped_already_done,
                                      summary.skipped_stopped,
                                      summary.aborted_reason,
                                      summary.stopped,
                                      summary.unprocessed_notes,
                                      summary.unopened};
}

std::string_view login_state_for_phase(Phase phase) {
    // There is no default case, which lets a compiler warn when a new Phase is left out. The two
    // phases that say nothing about the sign-in leave the switch and share the final return with
    // values outside the enumeration.
    switch (phase) {
        case Phase::Home:
        case Phase::NoteList:
        case Phase::ExportDialog:
        case Phase::NoteGenerating:
        case Phase::NoteSummarized:
        case Phase::NoteUnsummarized:
            return kLoggedIn;
        case Phase::Login:
            return kLoggedOut;
        case Phase::NoteUiMismatch:
        case Phase::Unknown:
            break;
    }
    return kLoginUnknown;
}

std::string detect_login_blocking(const HinotesServices& services) {
    if (!services.page.window_exists()) {
        return std::string(kLoginUnknown);
    }
    // A taken slot is answered as "unknown" and not as an error, and the reason begin_run gives is
    // dropped.
    if (!begin_run(services.state.run, kStageDetectLogin, /*hidden=*/true)) {
        return std::string(kLoginUnknown);
    }
    EndRunGuard release_slot(services.state.run);
    // A server's error page may stand at any address of the site, whatever phase it reads as.
    if (services.page.load_failure()) {
        return std::string(kHinotesUnreachable);
    }
    // A missing answer is treated as Phase::Unknown, which login_state_for_phase turns into
    // "unknown".
    const auto answer = ask_page<protocol::ReadPhase>(services);
    return std::string(login_state_for_phase(answer ? answer->phase : Phase::Unknown));
}

core::Result<HinotesPreview, std::string> preview_hinotes_blocking(
    const HinotesServices& services) {
    // The stop flag inside the result is not kept: nothing below looks at it.
    if (auto taken = begin_run(services.state.run, kStagePreview, /*hidden=*/true); !taken) {
        return core::err(std::move(taken).error());
    }
    EndRunGuard release_slot(services.state.run);
    WebviewHiNotesDriver driver(services.page, services.pacing, services.address, services.timings);
    auto ledger = services.state.ledger.lock();
    if (!ledger) {
        return core::err(std::string(kLedgerLockFailedText));
    }
    SystemClock clock;
    auto count = core::preview_notes(driver, **ledger, clock.now_ms());
    if (!count) {
        return core::err(core::run_notes_error_message(count.error()));
    }
    // The labels are read while the slot and the ledger lock are still held, so the lock may last
    // up to answer_limit longer. If the labels cannot be read, the list is empty and the count is
    // still returned.
    return HinotesPreview{*count, read_template_labels(services)};
}

answers::RunPreviewHinotes run_preview_hinotes_answer(const HinotesPreview& preview) {
    return answers::RunPreviewHinotes{preview.eligible_count, preview.template_labels};
}

std::string_view manual_run_notification_title(std::string_view outcome) {
    // The texts are compared exactly; an outcome other than these two, known or not, gets the
    // failure title.
    if (outcome == "stopped") {
        return "Vellumtrack — 実行を中断しました";
    }
    if (outcome == "completed") {
        return "Vellumtrack — 実行が完了しました";
    }
    return "Vellumtrack — 実行に失敗しました";
}

core::Status<std::string> wait_hinotes_window_closed(const HinotesServices& services) {
    const Deadline deadline(services.pacing, services.close_limit);
    for (;;) {
        // The window is looked for before the deadline is checked, so one that disappears during
        // the last sleep still counts as closed. With the defaults, 50 ms polls within 10,000 ms,
        // that makes about 200 looks.
        if (!services.page.window_exists()) {
            return {};
        }
        if (deadline.passed()) {
            return core::err(std::string(kCloseNotConfirmedText));
        }
        services.pacing.sleep_for(services.close_poll);
    }
}

core::Status<std::string> close_hinotes_window(const HinotesServices& services) {
    if (!services.page.window_exists()) {
        return {};
    }
    // This only asks; a refused request is returned as it is, without waiting. The prefix below is
    // kept for exceptions thrown during the wait.
    if (auto asked = services.page.request_close(); !asked) {
        return asked;
    }
    try {
        return wait_hinotes_window_closed(services);
    } catch (const std::exception& error) {
        return core::err(std::string(kCloseWaitFailedPrefix) + error.what());
    }
}

void register_hinotes_run_commands(CommandDispatcher& dispatcher,
                                   std::shared_ptr<const HinotesServices> services,
                                   NotifyFunction notify) {
    // The handlers hold the services by shared_ptr, so these live as long as the bindings do. A
    // failed reload is ignored here, and the command still succeeds because the window is there.
    dispatcher.bind<commands::OpenHinotes>(
        [services](const command_args::OpenHinotes& args) -> core::Status<std::string> {
            auto ensured = services->page.ensure_window(args.force_visible.value_or(false));
            if (!ensured) {
                return core::err(std::move(ensured).error());
            }
            // A window left on a page that did not load shows the site afresh, so that opening it
            // again is how the user tries once more.
            if (*ensured == EnsureOutcome::AlreadyOpen && services->page.load_failure() &&
                !services->address.empty()) {
                (void)services->page.load(services->address);
            }
            return {};
        });
    dispatcher.bind<commands::CloseHinotes>(
        [services](const NoArgs&) { return close_hinotes_window(*services); });
    dispatcher.bind<commands::RunHinotesProcessing>(
        [services](const NoArgs&) -> Answered<commands::RunHinotesProcessing> {
            auto summary = run_hinotes_processing_task(*services);
            if (!summary) {
                return core::err(std::move(summary).error());
            }
            return hinotes_run_summary_answer(*summary);
        });
    dispatcher.bind<commands::DetectLoginState>(
        [services](const NoArgs&) -> Answered<commands::DetectLoginState> {
            // States such as "unknown" and "unreachable" are ordinary answers of this command; an
            // error comes only from an exception.
            try {
                return detect_login_blocking(*services);
            } catch (const std::exception& error) {
                return core::err(std::string(kLoginCheckFailedPrefix) + error.what());
            }
        });
    dispatcher.bind<commands::GetRunPreviewHinotes>(
        [services](const NoArgs&) -> Answered<commands::GetRunPreviewHinotes> {
            auto preview = guarded_run([&] { return preview_hinotes_blocking(*services); });
            if (!preview) {
                return core::err(std::move(preview).error());
            }
            return run_preview_hinotes_answer(*preview);
        });
    using RunEnd = commands::NotifyManualRunFinished;
    // notify is moved into this handler, so it must not be used after this binding.
    dispatcher.bind<RunEnd>([services, notify = std::move(notify)](
                                const command_args::ManualRunEnd& end) -> Answered<RunEnd> {
        // Checked before anything is shown or stored, so a call without an outcome leaves no trace
        // in the ledger.
        if (!end.outcome) {
            // Only a run the program followed to its end has an outcome to announce.
            return core::err(missing_key_text(RunEnd::name, "outcome"));
        }
        const std::string& outcome = *end.outcome;
        const std::string line = end.line.value_or("");
        const bool attention = end.attention.value_or(true);
        // Taken before the notice and the ledger write, so that a delay in either does not shift
        // the recorded end.
        const std::int64_t ended_ms = SystemClock().now_ms();
        // A notice that cannot be shown changes nothing for the caller. It goes first: the
        // ledger may be busy with a run that started meanwhile.
        try {
            notify(std::string(manual_run_notification_title(outcome)), end.detail.value_or(""));
        } catch (...) {
        }
        // An outcome that run_result_from_text does not recognise is stored as Failed, in line
        // with the title's fallback, while the answer below repeats the text as received. A
        // missing attention value counts as true, here and in the answer.
        keep_last_run(services->state,
                      {core::run_result_from_text(outcome).value_or(core::RunResult::Failed), line,
                       attention, ended_ms});
        return answers::ManualRunEnd{outcome, line, answers::line_kind(attention),
                                     end.failed.value_or(0)};
    });
}

}  // namespace vellumtrack::app

/*
 * Carries one re-summarisation from the stored settings to the summary the page reads, and
 * registers the two commands of this area. The handler calls the task, which turns exceptions into
 * error texts, and the task calls the pipeline. That one loads settings, claims the run slot,
 * prepares an engine and runs the core over the ledger. Each stage returns a Result, and the first
 * failure ends the run with its text. State is shared through AppState; local objects give back
 * the slot and the ledger lock.
 */
#include "resummarize_run_command.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine_messages.hpp"
#include "failure_kind.hpp"
#include "file_io.hpp"
#include "guarded.hpp"
#include "resummarize_run.hpp"
#include "settings_commands.hpp"
#include "settings_json.hpp"
#include "system_clock.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyDataFolderReason = "フォルダのパスが空です";

// The first failure wins, in this order: lookup, sign-in, data folder, working folder. The working
// folder is therefore created after a signed-in tool is known.
core::Result<PreparedResummaryClient, std::string> prepare_codex_client(
    const ResummaryContext& context, const core::AppSettings& settings, const StopFlag& stop,
    core::RunProgress* progress) {
    using Kind = CodexResolution::Kind;
    const CodexResolution resolution =
        resolve_codex_executable(settings.codex_executable_path, context.codex_search());
    // The two failed lookups have separate texts: one tells the user to correct the configured
    // path, the other to install the tool.
    if (resolution.kind == Kind::Missing) {
        return core::err(std::string(kConfiguredCodexMissingText));
    }
    if (resolution.kind == Kind::NotFound) {
        return core::err(std::string(kCodexNotFoundText));
    }
    if (auto login = check_codex_login(resolution.path, context.login_limits); !login) {
        return core::err(std::move(login).error());
    }
    // Appending the folder name to an empty path gives the relative path "codex-workdir", which
    // would be created in the current directory.
    if (context.data_folder.empty()) {
        return core::err(std::string(kDataFolderUnknownPrefix) +
                         std::string(kEmptyDataFolderReason));
    }
    const fs::path workdir = context.data_folder / kCodexWorkdirName;
    if (auto created = core::create_folders(workdir); !created) {
        // The log line gets the full path and the system's message; the user gets the shorter text
        // below.
        log_engine_detail(workdir.string() + ": " + created.error().message());
        return core::err(std::string(kCodexWorkdirFailedPrefix) +
                         core::io_failure_message(created.error()));
    }
    return PreparedResummaryClient{
        std::make_unique<CodexCliClient>(resolution.path, workdir,
                                         std::make_shared<StopFlagSignal>(stop),
                                         context.exec_limits, progress),
        settings.codex_model};
}

// The key goes only into the client; the stop flag does not, as a request in flight is not cut
// short.
core::Result<PreparedResummaryClient, std::string> prepare_openai_client(
    const ResummaryContext& context, AppState& state, const core::AppSettings& settings,
    core::RunProgress* progress) {
    // The result holds an optional, so there are two ways to fail: the store could not be read, or
    // it was read and holds no key.
    auto key = state.key_store->get();
    if (!key) {
        return core::err(std::move(key).error());
    }
    if (!key->has_value()) {
        return core::err(std::string(kOpenAiKeyMissingText));
    }
    // The first star unwraps the result, the second the optional; the key is then moved into the
    // client, not copied.
    return PreparedResummaryClient{
        std::make_unique<OpenAiChatClient>(std::move(**key), context.openai_endpoint(), progress),
        settings.openai_model};
}

}  // namespace

core::Result<PreparedResummaryClient, std::string> prepare_resummary_client(
    const ResummaryContext& context, AppState& state, const core::AppSettings& settings,
    const StopFlag& stop, core::RunProgress* progress) {
    // A value other than CodexCli takes the OpenAI path, which is not given the stop flag.
    if (settings.resummary_engine == core::ResummaryEngine::CodexCli) {
        return prepare_codex_client(context, settings, stop, progress);
    }
    return prepare_openai_client(context, state, settings, progress);
}

core::Result<core::ResummarizeRunSummary, std::string> run_resummarization_pipeline(
    const ResummaryContext& context, AppState& state) {
    // Loaded once for the run, so template, folder, file name, engine and model all come from the
    // same snapshot.
    auto settings = load_settings_for_app(context.config_folder);
    if (!settings) {
        return core::err(std::move(settings).error());
    }
    const core::ResummaryTemplate* chosen = core::selected_resummary_template(*settings);
    if (chosen == nullptr) {
        return core::err(std::string(kTemplateNotFoundText));
    }
    // A copy, so the run does not depend on what the pointer refers to.
    const core::ResummaryTemplate resummary_template = *chosen;
    // A blank re-summary folder falls back to the general one: with "" and "notes", the run writes
    // to "notes". The reference points into settings, which must live until the run ends.
    const std::string& output_folder = core::is_blank(settings->resummary_output_root)
                                           ? settings->output_root
                                           : settings->resummary_output_root;
    // A blank folder would put the Markdown files wherever the program happens to run.
    if (core::is_blank(output_folder)) {
        return core::err(core::run_notes_error_message(
            core::RunNotesError{core::RunNotesError::Kind::OutputRootMissing, {}}));
    }

    // A refused claim returns before the guard below exists, so it cannot free a slot that another
    // run holds.
    auto stop = begin_run(state.run, kStageResummarize, /*hidden=*/false);
    if (!stop) {
        return core::err(std::move(stop).error());
    }
    // Declared in this order so that the ledger goes first, then the engine, then the slot.
    EndRunGuard release_slot(state.run);
    // The engine keeps a pointer to this object, so it has to be declared before the engine and
    // outlive it.
    RunSlotProgress progress(state.run);
    auto engine = prepare_resummary_client(context, state, *settings, *stop, &progress);
    if (!engine) {
        return core::err(std::move(engine).error());
    }
    // Locked after the engine is ready, so the ledger is not held during a sign-in check that may
    // take a while.
    auto ledger = state.ledger.lock();
    if (!ledger) {
        return core::err(std::string(kLedgerLockFailedText));
    }

    SystemClock clock;
    // Wraps the same flag the Codex client received, so one stop request reaches both the core run
    // and a tool in flight.
    StopFlagSignal stop_signal(*stop);
    auto summary =
        core::resummarize_notes(*engine->client, **ledger, clock, fs::path(output_folder),
                                settings->resummary_file_name_template, resummary_template,
                                engine->model, stop_signal, progress);
    // This is a ledger error that ended the run. A note that failed is an entry in the summary and
    // still returns as a success.
    if (!summary) {
        return core::err(core::ledger_error_message(summary.error()));
    }
    return std::move(summary).value();
}

core::Result<core::ResummarizeRunSummary, std::string> run_resummarization_task(
    const ResummaryContext& context, AppState& state) {
    // Unwinding destroys the pipeline's guard before a handler here runs, so the slot is already
    // free when the error text is built.
    try {
        return run_resummarization_pipeline(context, state);
    } catch (const std::exception& error) {
        return core::err(std::string(kRunFailedPrefix) + error.what());
    } catch (...) {
        return core::err(std::string(kRunFailedPrefix) + "不明なエラー");
    }
}

answers::ResummarizeRunSummary resummarize_run_summary_answer(
    const core::ResummarizeRunSummary& summary) {
    // The word passed here is the one used for notes that did not fail.
    return answers::ResummarizeRunSummary{answers::processed_notes(summary.processed, "completed"),
                                          summary.skipped_missing_output_dir, summary.stopped,
                                          summary.aborted_reason};
}

void register_resummary_commands(CommandDispatcher& dispatcher, AppState& state,
                                 ResummaryContext context) {
    // The handlers outlive this call, so they capture copies: a plain pointer to the state, and
    // shared ownership of one read-only context.
    AppState* shared = &state;
    const auto shared_context = std::make_shared<const ResummaryContext>(std::move(context));

    dispatcher.bind<commands::RunResummarization>(
        [shared,
         shared_context](const json_walk::NoArgs&) -> Answered<commands::RunResummarization> {
            auto summary = run_resummarization_task(*shared_context, *shared);
            if (!summary) {
                return core::err(std::move(summary).error());
            }
            return resummarize_run_summary_answer(*summary);
        });
    // Reads no settings and takes no slot: the path being typed is inspected, even during a run.
    dispatcher.bind<commands::InspectCodexEnvironment>(
        [shared_context](
            const command_args::CodexPath& args) -> Answered<commands::InspectCodexEnvironment> {
            // An exception is answered with a fixed text, without its own message. A missing path
            // is inspected as an empty one.
            try {
                const std::string configured = args.executable_path.value_or("");
                return codex_environment_answer(inspect_codex_cli(
                    configured, shared_context->codex_search(), shared_context->inspect_limits));
            } catch (...) {
                return core::err(std::string(kCodexInspectFailedText));
            }
        });
}

void register_resummary_commands(CommandDispatcher& dispatcher, AppState& state,
                                 fs::path config_folder, fs::path data_folder) {
    // The members not set here keep their defaults, which include the search and the endpoint
    // taken from the environment.
    ResummaryContext context;
    context.config_folder = std::move(config_folder);
    context.data_folder = std::move(data_folder);
    register_resummary_commands(dispatcher, state, std::move(context));
}

}  // namespace vellumtrack::app

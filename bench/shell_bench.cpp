// The program's shell, wired as at start-up, in a real window of the test session.
//
//   shell_bench channel <ledger rows> <calls>
//       A page of the main window calls stop_current_run <calls> times in a row, then polls
//       get_dashboard_state over a ledger of <ledger rows> notes. Prints "roundtrip_ms",
//       "dashboard_poll_ms" and "dashboard_rows".
//   shell_bench run <site generation ms>
//       A HiNotes run on the fixture site that VELLUMTRACK_HINOTES_ORIGIN names, its window
//       hidden. Prints "run_ms", "run_notes" (exported) and "run_floor_ms": the waits the driver's
//       steps and the site impose on those notes, which no faster code could skip.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_context.hpp"
#include "bench_pages.hpp"
#include "bench_timing.hpp"
#include "desktop/app.hpp"
#include "file_io.hpp"
#include "hinotes_window.hpp"
#include "ledger_fill.hpp"
#include "settings_json.hpp"
#include "shell.hpp"

namespace fs = std::filesystem;
using namespace vellumtrack;

namespace {

// What the driver's pacing and the site impose on a run, which no faster code could skip: the
// note list is read twice a poll interval apart before it counts as settled; per exported note
// the driver pauses once after each of the first five generation steps, then the site takes
// <site generation ms> to generate the summary, seen at the first completion look after it (the
// looks are a poll interval apart from the end of the sixth step's pause); one pause between the
// note menu and its export item and one after each of the three export items the fixture leaves
// unticked; and the download must stay unchanged for its stability time.
double imposed_waits_ms(std::size_t exported, double site_generation_ms) {
    const app::DriverTimings timings;
    const double poll = static_cast<double>(timings.poll.count());
    const double generation = std::max(poll, std::ceil(site_generation_ms / poll) * poll);
    const double per_note = 5 * poll + generation + poll + 3 * poll +
                            static_cast<double>(timings.download_stable.count());
    return poll + static_cast<double>(exported) * per_note;
}

std::string app_folder(const char* base, const app::AppContext& context) {
    return (fs::path(base) / context.config.identifier).string();
}

bool write_run_settings(const fs::path& config_folder) {
    core::AppSettings settings;
    settings.setup_completed = true;
    settings.wait_minutes = 0;
    settings.output_root = (fs::path(g_get_home_dir()) / "bench-exports").string();
    settings.hide_hinotes_window = true;
    settings.max_notes_per_run_unlimited = true;
    settings.hinotes_summary = {"通常会議", "日本語", "GPT-5"};
    std::string json = "{";
    core::write_app_settings_json(settings, json);
    json += "}";
    fs::create_directories(config_folder);
    return core::write_file(config_folder / "settings.json", json).ok();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "channel" && argc == 4) || (mode == "run" && argc == 3))) {
        std::fprintf(stderr,
                     "usage: shell_bench channel <ledger rows> <calls> | run <site generation "
                     "ms>\n");
        return 2;
    }
    auto context = app::build_app_context(app::embedded_config_files(),
                                          std::getenv(app::kHinotesOriginVariable));
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 1;
    }
    context->config.windows.clear();
    const std::string data_folder = app_folder(g_get_user_data_dir(), *context);
    const std::string config_folder = app_folder(g_get_user_config_dir(), *context);
    fs::remove_all(data_folder);

    desktop::AppOptions options;
    options.config = std::move(context->config);
    options.grants = std::move(context->grants);
    options.assets = bench_pages();
    options.application_id = "app.vellumtrack.bench.p" + std::to_string(::getpid());
    options.on_invoke = [](desktop::Invocation& call) {
        const auto shell = call.app->state<app::Shell>();
        return shell != nullptr && shell->dispatch(call);
    };
    int status = 0;
    if (mode == "channel") {
        const int rows = std::atoi(argv[2]);
        if (!vellumtrack::testing::fill_ledger(
                fs::path(data_folder) / std::string(app::kLedgerFileName), rows)) {
            std::fprintf(stderr, "the ledger could not be written\n");
            return 1;
        }
        options.setup = [origin = context->hinotes_origin,
                         calls = std::string(argv[3])](desktop::App& app) -> desktop::Status {
            if (auto ready = app::setup_app(app, origin); !ready) {
                return ready;
            }
            desktop::WindowOptions main;
            main.label = "main";
            main.url = "bench.html?calls=" + calls;
            main.on_title_changed = [&app](desktop::Window, const std::string& title) {
                auto report = nlohmann::json::parse(title, nullptr, false);
                if (!report.is_object()) {
                    return;
                }
                for (const auto& [name, value] : report.items()) {
                    bench::figure(name, value.get<double>());
                }
                app.exit(0);
            };
            return app.create_window(std::move(main)) ? desktop::Status{}
                                                      : desktop::err(desktop::Error{"no window"});
        };
    } else {
        if (!write_run_settings(config_folder)) {
            std::fprintf(stderr, "the settings could not be written\n");
            return 1;
        }
        const double site_generation_ms = std::atof(argv[2]);
        options.setup = [origin = context->hinotes_origin, site_generation_ms,
                         &status](desktop::App& app) -> desktop::Status {
            if (auto ready = app::setup_app(app, origin); !ready) {
                return ready;
            }
            // The main window, hidden, keeps the application running.
            desktop::WindowOptions main;
            main.label = "main";
            main.url = "idle.html";
            main.visible = false;
            if (auto made = app.create_window(std::move(main)); !made) {
                return desktop::err(made.error());
            }
            app.spawn_blocking([&app, site_generation_ms, &status] {
                const auto start = std::chrono::steady_clock::now();
                auto summary = app::run_hinotes_processing_task(app);
                const double run_ms = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
                if (!summary) {
                    std::fprintf(stderr, "the run failed: %s\n", summary.error().c_str());
                    status = 1;
                    app.exit(1);
                    return;
                }
                std::size_t exported = 0;
                for (const auto& outcome : summary->processed) {
                    exported += outcome.outcome == core::NoteOutcomeKind::Succeeded ? 1 : 0;
                    if (outcome.outcome != core::NoteOutcomeKind::Succeeded) {
                        std::fprintf(stderr, "%s: %s\n", outcome.note_id.c_str(),
                                     outcome.detail.c_str());
                    }
                }
                bench::figure("run_ms", run_ms);
                bench::figure("run_notes", static_cast<double>(exported));
                bench::figure("run_floor_ms", imposed_waits_ms(exported, site_generation_ms));
                app.exit(0);
            });
            return {};
        };
    }
    desktop::App app(std::move(options));
    static char name[] = "shell_bench";
    static char* app_argv[] = {name, nullptr};
    const int ran = app.run(1, app_argv);
    return ran != 0 ? ran : status;
}

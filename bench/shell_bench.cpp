// The program's shell, wired as at start-up, in a real window of the test session.
//
//   shell_bench channel <ledger rows> <calls>
//       A page of the main window calls stop_current_run <calls> times in a row, then polls
//       get_dashboard_state over a ledger of <ledger rows> notes. Prints "roundtrip_ms",
//       "dashboard_poll_ms" and "dashboard_rows".
//   shell_bench run <site generation ms> [--limit N] [--keep-ledger] [<known notes>]
//       A HiNotes run on the fixture site that VELLUMTRACK_HINOTES_ORIGIN names, its window
//       hidden. Prints "run_ms", "run_notes" (exported) and "run_floor_ms": the waits the driver's
//       steps and the site impose on those notes, which no faster code could skip. <known notes>
//       is a file of "note id<TAB>label" lines, put into the ledger as done before the run: the
//       history of an account in daily use. --limit: at most N notes per run (otherwise no
//       limit); --keep-ledger: the ledger of the bench's run before, as on the next day.
//   shell_bench count <known notes>
//       The dashboard's HiNotes count (the HiNotes preview) on that site with those notes in the
//       ledger. Prints "count_ms", "count_notes" and "list_read_ms": the note list read on its
//       own, every label known so that no row is opened.
//   shell_bench flood <shape> <messages>
//       A hostile page of the HiNotes window sends <messages> messages of about 16 MiB to
//       submit_bridge_result at once (shapes in bench/pages/flood.js). Prints "flood_rest_mb"
//       (the program's resident memory before), "flood_peak_above_rest_mb", "flood_after_mb"
//       (above rest once every message has its answer), "flood_longest_stall_ms" (the main loop's
//       longest time between two turns), and the answers on standard error. The page's own
//       process is not counted.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "bench_pages.hpp"
#include "bench_timing.hpp"
#include "desktop/app.hpp"
#include "file_io.hpp"
#include "hinotes_driver.hpp"
#include "hinotes_run.hpp"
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

// The "note id<TAB>label" lines of a file.
std::vector<std::pair<std::string, std::string>> read_known_notes(const char* path) {
    std::vector<std::pair<std::string, std::string>> notes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) {
            notes.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    return notes;
}

// The program's start, with its main window hidden, which keeps the application running.
desktop::Status set_up_hidden(desktop::App& app, const std::string& origin) {
    if (auto ready = app::setup_app(app, origin); !ready) {
        return ready;
    }
    desktop::WindowOptions main;
    main.label = "main";
    main.url = "idle.html";
    main.visible = false;
    if (auto made = app.create_window(std::move(main)); !made) {
        return desktop::err(made.error());
    }
    return {};
}

// One "Vm…:" line of /proc/self/status in MiB.
double status_mb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::atof(line.c_str() + field.size()) / 1024.0;
        }
    }
    return -1;
}

// What the flood mode measures while the page sends.
struct FloodWatch {
    double rest_mb = 0;
    std::chrono::steady_clock::time_point last_turn;
    double longest_stall_ms = 0;
    bool watching = false;

    void start() {
        rest_mb = status_mb("VmRSS:");
        // "5" sets the peak back to the present level.
        std::ofstream("/proc/self/clear_refs") << "5" << std::flush;
        last_turn = std::chrono::steady_clock::now();
        watching = true;
        g_timeout_add(
            2,
            +[](gpointer self) -> gboolean {
                auto* watch = static_cast<FloodWatch*>(self);
                const auto now = std::chrono::steady_clock::now();
                watch->longest_stall_ms = std::max(
                    watch->longest_stall_ms,
                    std::chrono::duration<double, std::milli>(now - watch->last_turn).count());
                watch->last_turn = now;
                return watch->watching ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
    }
};

class NoStop final : public core::StopSignal {
  public:
    bool is_stop_requested() const override { return false; }
};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The preview as the dashboard asks for it, then the list read alone, each from a fresh window.
void count_notes(desktop::App& app, int& status) {
    auto automation = app.state<app::HinotesAutomation>();
    const app::HinotesServices& services = automation->services();
    auto start = std::chrono::steady_clock::now();
    auto preview = app::preview_hinotes_blocking(services);
    const double count_ms = ms_since(start);
    (void)app::close_hinotes_window(services);
    // The preview has registered every listed note.
    core::KnownNoteIds every_label;
    if (auto ledger = services.state.ledger.lock()) {
        if (auto records = (*ledger)->list_note_records()) {
            for (const core::NoteRecord& record : *records) {
                every_label.emplace(record.original_file_name, record.note_id);
            }
        }
    }
    app::SystemPacing pacing;
    app::WebviewHiNotesDriver driver(automation->page(), pacing, services.address,
                                     services.timings);
    start = std::chrono::steady_clock::now();
    auto listed = driver.list_notes(every_label, NoStop());
    const double list_ms = ms_since(start);
    if (!preview || !listed) {
        std::fprintf(stderr, "the count failed: %s\n",
                     !preview ? preview.error().c_str() : listed.error().message.c_str());
        status = 1;
        app.exit(1);
        return;
    }
    bench::figure("count_ms", count_ms);
    bench::figure("count_notes", static_cast<double>(preview->eligible_count));
    bench::figure("list_read_ms", list_ms);
    app.exit(0);
}

// A HiNotes run as the command does it.
void time_run(desktop::App& app, double site_generation_ms, int& status) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = app::run_hinotes_processing_task(app);
    const double run_ms = ms_since(start);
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
            std::fprintf(stderr, "%s: %s\n", outcome.note_id.c_str(), outcome.detail.c_str());
        }
    }
    bench::figure("run_ms", run_ms);
    bench::figure("run_notes", static_cast<double>(exported));
    bench::figure("run_floor_ms", imposed_waits_ms(exported, site_generation_ms));
    app.exit(0);
}

std::string app_folder(const char* base, const app::AppContext& context) {
    return (fs::path(base) / context.config.identifier).string();
}

// The arguments of the run mode after its generation time.
struct RunArguments {
    std::optional<std::uint32_t> limit;
    bool keep_ledger = false;
    const char* history = nullptr;
};

std::optional<RunArguments> read_run_arguments(int argc, char** argv) {
    RunArguments arguments;
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--limit" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            arguments.limit = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (argument == "--keep-ledger") {
            arguments.keep_ledger = true;
        } else if (!argument.starts_with("--") && arguments.history == nullptr) {
            arguments.history = argv[i];
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

bool write_run_settings(const fs::path& config_folder, std::optional<std::uint32_t> limit) {
    core::AppSettings settings;
    settings.setup_completed = true;
    settings.wait_minutes = 0;
    settings.output_root = (fs::path(g_get_home_dir()) / "bench-exports").string();
    settings.hide_hinotes_window = true;
    settings.max_notes_per_run_unlimited = !limit.has_value();
    settings.max_notes_per_run = limit.value_or(settings.max_notes_per_run);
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
    const auto run_arguments =
        mode == "run" && argc >= 3 ? read_run_arguments(argc, argv) : std::nullopt;
    if (!((mode == "channel" && argc == 4) || run_arguments || (mode == "count" && argc == 3) ||
          (mode == "flood" && argc == 4))) {
        std::fprintf(stderr,
                     "usage: shell_bench channel <ledger rows> <calls> | run <site generation "
                     "ms> [--limit N] [--keep-ledger] [<known notes>] | count <known notes> | "
                     "flood <shape> <messages>\n");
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
    if (!(run_arguments && run_arguments->keep_ledger)) {
        fs::remove_all(data_folder);
    }

    desktop::AppOptions options;
    options.config = std::move(context->config);
    options.grants = std::move(context->grants);
    options.assets = bench_pages();
    options.application_id = "app.vellumtrack.bench.p" + std::to_string(::getpid());
    app::route_commands(options);
    int status = 0;
    FloodWatch flood;
    if (mode == "flood") {
        options.setup = [&flood, origin = context->hinotes_origin,
                         page = "flood.html?shape=" + std::string(argv[2]) + "&count=" +
                                std::string(argv[3])](desktop::App& app) -> desktop::Status {
            if (auto ready = set_up_hidden(app, origin); !ready) {
                return ready;
            }
            desktop::WindowOptions hinotes;
            hinotes.label = "hinotes";
            hinotes.url = page;
            hinotes.on_title_changed = [&app, &flood](desktop::Window window,
                                                      const std::string& title) {
                if (title == "ready") {
                    flood.start();
                    window.eval("flood()");
                } else if (title.starts_with("done ")) {
                    flood.watching = false;
                    bench::figure("flood_rest_mb", flood.rest_mb);
                    bench::figure("flood_peak_above_rest_mb", status_mb("VmHWM:") - flood.rest_mb);
                    bench::figure("flood_after_mb", status_mb("VmRSS:") - flood.rest_mb);
                    bench::figure("flood_longest_stall_ms", flood.longest_stall_ms);
                    std::fprintf(stderr, "answers: %s\n", title.c_str() + 5);
                    app.exit(0);
                }
            };
            return app.create_window(std::move(hinotes))
                       ? desktop::Status{}
                       : desktop::err(desktop::Error{"no window"});
        };
    } else if (mode == "channel") {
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
        // A run or the count, on an account whose history is in the ledger.
        const char* history = mode == "count" ? argv[2] : run_arguments->history;
        const auto known_notes = history != nullptr
                                     ? read_known_notes(history)
                                     : std::vector<std::pair<std::string, std::string>>{};
        if (!write_run_settings(config_folder,
                                run_arguments ? run_arguments->limit : std::nullopt) ||
            !vellumtrack::testing::add_completed_notes(
                fs::path(data_folder) / std::string(app::kLedgerFileName), known_notes)) {
            std::fprintf(stderr, "the settings or the ledger could not be written\n");
            return 1;
        }
        std::function<void(desktop::App&)> work;
        if (mode == "count") {
            work = [&status](desktop::App& app) { count_notes(app, status); };
        } else {
            work = [site_generation_ms = std::atof(argv[2]), &status](desktop::App& app) {
                time_run(app, site_generation_ms, status);
            };
        }
        options.setup = [origin = context->hinotes_origin,
                         work](desktop::App& app) -> desktop::Status {
            if (auto ready = set_up_hidden(app, origin); !ready) {
                return ready;
            }
            app.spawn_blocking([&app, work] { work(app); });
            return {};
        };
    }
    desktop::App app(std::move(options));
    static char name[] = "shell_bench";
    static char* app_argv[] = {name, nullptr};
    const int ran = app.run(1, app_argv);
    return ran != 0 ? ran : status;
}

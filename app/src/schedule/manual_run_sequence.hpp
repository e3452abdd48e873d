// The steps of a manual run as the dashboard's page takes them: the HiNotes run, then, unless it
// failed or was stopped, the re-summary, then closing the HiNotes window and the notice. The page
// keeps taking them; this follows each step through the page's commands, holds the program from
// the first to the last, and takes the remaining steps itself, with the same commands and the
// same outcome line, once the page that started the run is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_dispatcher.hpp"

namespace vellumtrack::app {

// Sent to the main window's page when the program ended a run alone, for a page made again later.
inline constexpr std::string_view kManualRunFinishedEvent = "manual-run-finished";

// What the page shows at the end of a run: "completed", "stopped" or "failed", the line under the
// run panel and its kind ("ok" or "warn").
struct ManualRunEnd {
    std::string outcome;
    std::string text;
    // The completion notice's body: the line without its headline, which the notice's title
    // already says.
    std::string notice;
    std::string kind;
    std::int64_t elapsed_ms = 0;
};

// The end of a run from the commands' answers, as the page works it out: `outcome` is how the
// commands went ("completed", "stopped", "failed"), `error` the rejection's text.
ManualRunEnd manual_run_end(const std::vector<nlohmann::json>& answers, std::string outcome,
                            std::optional<std::string> error, std::int64_t elapsed_ms);

// {"outcome","text","kind","elapsed_ms"}.
nlohmann::json manual_run_end_json(const ManualRunEnd& end);

// "1時間02分05秒", "1分05秒", "0秒".
std::string format_elapsed(std::int64_t ms);

struct ManualRunPorts {
    // Keep the program running, and let it go again; one release per hold.
    std::function<void()> hold;
    std::function<void()> release;
    // Runs a command as the page would; `answered` gets its reply on the main thread.
    std::function<void(std::string_view command, const nlohmann::ordered_json& args,
                       std::function<void(CommandReply)> answered)>
        invoke;
    std::function<std::int64_t()> now_ms;
    // A run that the program ended without its page.
    std::function<void(const ManualRunEnd&)> finished_alone;
};

// Main thread only, like the page's commands.
class ManualRunSequence {
  public:
    explicit ManualRunSequence(ManualRunPorts ports);
    ~ManualRunSequence();
    ManualRunSequence(const ManualRunSequence&) = delete;
    ManualRunSequence& operator=(const ManualRunSequence&) = delete;

    // The main window's page invokes `command`. For a step of a run the answer is wanted: the
    // reply goes to the function answered, on the main thread, before the page gets it.
    std::function<void(const CommandReply&)> page_invokes(std::string_view command);

    // The page that started the runs under way is gone (its window closed).
    void page_gone();

    // Runs from their first step to their notice.
    std::size_t runs_under_way() const;

  private:
    struct Run;
    void answered(const std::shared_ptr<Run>& run, const CommandReply& reply);
    void go_on_alone(const std::shared_ptr<Run>& run);
    void invoke_for(const std::shared_ptr<Run>& run, std::string_view command,
                    const nlohmann::ordered_json& args);
    void finish(const std::shared_ptr<Run>& run);
    std::shared_ptr<Run> page_run();

    ManualRunPorts ports_;
    std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace vellumtrack::app

// The steps of a manual run as the dashboard's page takes them: the HiNotes run, then, unless it
// failed or was stopped, the re-summary, then closing the HiNotes window and the notice. The page
// keeps taking them; this follows each step through the page's commands, holds the program from
// the first to the last, decides the run's end for the notice, and takes the remaining steps
// itself, with the same commands, once the page that started the run is gone.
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

// The arguments of notify_manual_run_finished for a run's end, from its commands' answers (the
// HiNotes run's, then the re-summary's) and the rejection that ended it: "outcome", the notice's
// "detail", the dashboard's "line", whether it asks for "attention", and the "failed" notes.
nlohmann::ordered_json manual_run_end_args(const std::vector<nlohmann::json>& answers,
                                           std::optional<std::string> rejection,
                                           std::int64_t elapsed_ms);

struct ManualRunPorts {
    // Keep the program running, and let it go again; one release per hold.
    std::function<void()> hold;
    std::function<void()> release;
    // Runs a command as the page would; `answered` gets its reply on the main thread.
    std::function<void(std::string_view command, const nlohmann::ordered_json& args,
                       std::function<void(CommandReply)> answered)>
        invoke;
    std::function<std::int64_t()> now_ms;
};

// Main thread only, like the page's commands.
class ManualRunSequence {
  public:
    explicit ManualRunSequence(ManualRunPorts ports);
    ~ManualRunSequence();
    ManualRunSequence(const ManualRunSequence&) = delete;
    ManualRunSequence& operator=(const ManualRunSequence&) = delete;

    // The main window's page invokes `command` with `args`. For a step of a run the answer is
    // wanted: the reply goes to the function answered, on the main thread, before the page gets
    // it. The run's notice gets the run's end as its arguments, whatever the page sent.
    std::function<void(const CommandReply&)> page_invokes(std::string_view command,
                                                          nlohmann::ordered_json& args);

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
    static nlohmann::ordered_json end_args(const Run& run);
    std::shared_ptr<Run> page_run();

    ManualRunPorts ports_;
    std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace vellumtrack::app

#include "manual_run_sequence.hpp"

#include <algorithm>
#include <set>

namespace vellumtrack::app {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kUnopenedNamed = 3;

const Json& processed_of(const Json& answer) {
    static const Json none = Json::array();
    if (answer.is_object()) {
        if (const auto it = answer.find("processed"); it != answer.end() && it->is_array()) {
            return *it;
        }
    }
    return none;
}

std::string note_key(const Json& entry) {
    const auto it = entry.is_object() ? entry.find("note_id") : entry.end();
    return it == entry.end() ? std::string("null") : it->dump();
}

bool entry_failed(const Json& entry) {
    return entry.is_object() && entry.value("outcome", Json()) == "failed";
}

struct Counts {
    std::size_t processed = 0;
    std::size_t failed = 0;
};

// Distinct notes over the runs' answers; a note listed by both runs counts once.
Counts count_outcomes(const std::vector<Json>& answers) {
    std::set<std::string> processed;
    std::set<std::string> failed;
    for (const Json& answer : answers) {
        for (const Json& entry : processed_of(answer)) {
            processed.insert(note_key(entry));
            if (entry_failed(entry)) {
                failed.insert(note_key(entry));
            }
        }
    }
    return {processed.size(), failed.size()};
}

// The failure most notes met, with their number; the first one met among equals. One note's own
// diagnostic never hides the cause that many shared.
std::optional<std::string> main_cause(const std::vector<Json>& answers) {
    std::vector<std::pair<std::string, std::size_t>> causes;
    for (const Json& answer : answers) {
        for (const Json& entry : processed_of(answer)) {
            const Json detail = entry_failed(entry) ? entry.value("detail", Json()) : Json();
            if (detail.is_null()) {
                continue;
            }
            const std::string text = detail.is_string() ? detail.get<std::string>() : detail.dump();
            const auto known = std::find_if(causes.begin(), causes.end(),
                                            [&](const auto& cause) { return cause.first == text; });
            if (known == causes.end()) {
                causes.emplace_back(text, 1);
            } else {
                ++known->second;
            }
        }
    }
    const auto most =
        std::max_element(causes.begin(), causes.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == causes.end()) {
        return std::nullopt;
    }
    return std::to_string(most->second) + " 件: " + most->first;
}

struct Verdict {
    bool failed = false;
    std::optional<std::string> error;
};

// A run that came to its end may still be no success: cut short, or every note it worked on
// failed.
Verdict run_verdict(const std::vector<Json>& answers) {
    for (const Json& answer : answers) {
        const Json reason = answer.is_object() ? answer.value("aborted_reason", Json()) : Json();
        if (reason.is_string() && !reason.get<std::string>().empty()) {
            std::string text = reason.get<std::string>();
            const Json left = answer.value("unprocessed_notes", Json());
            if (left.is_number_integer()) {
                text += "（未処理のノート " + left.dump() + "件）";
            }
            return {true, text};
        }
    }
    const Counts counts = count_outcomes(answers);
    if (counts.processed == 0 || counts.failed < counts.processed) {
        return {};
    }
    return {true, main_cause(answers)};
}

std::string unopened_text(const std::vector<Json>& answers) {
    std::vector<std::string> labels;
    for (const Json& answer : answers) {
        const Json unopened = answer.is_object() ? answer.value("unopened", Json()) : Json();
        for (const Json& label : unopened.is_array() ? unopened : Json::array()) {
            labels.push_back(label.is_string() ? label.get<std::string>() : label.dump());
        }
    }
    if (labels.empty()) {
        return {};
    }
    std::string named;
    for (std::size_t i = 0; i < std::min(labels.size(), kUnopenedNamed); ++i) {
        named += (i == 0 ? "「" : "、「") + labels[i] + "」";
    }
    const std::string more = labels.size() > kUnopenedNamed
                                 ? "ほか" + std::to_string(labels.size() - kUnopenedNamed) + "件"
                                 : "";
    return "詳細画面を開けなかったノート " + std::to_string(labels.size()) +
           "件は次回の実行で再試行します: " + named + more;
}

std::string_view headline(std::string_view outcome) {
    if (outcome == "completed") {
        return "実行が完了しました";
    }
    return outcome == "stopped" ? "停止指示により中断しました" : "実行に失敗しました";
}

std::string rejection_text(const std::string& json) {
    const Json value = Json::parse(json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : json;
}

}  // namespace

std::string format_elapsed(std::int64_t ms) {
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    const std::int64_t h = s / 3600;
    const std::int64_t m = (s % 3600) / 60;
    const std::int64_t rest = s % 60;
    const auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (h > 0) {
        return std::to_string(h) + "時間" + two(m) + "分" + two(rest) + "秒";
    }
    if (m > 0) {
        return std::to_string(m) + "分" + two(rest) + "秒";
    }
    return std::to_string(rest) + "秒";
}

ManualRunEnd manual_run_end(const std::vector<Json>& answers, std::string outcome,
                            std::optional<std::string> error, std::int64_t elapsed_ms) {
    if (outcome == "completed") {
        if (Verdict verdict = run_verdict(answers); verdict.failed) {
            outcome = "failed";
            error = std::move(verdict.error);
        }
    }
    const Counts counts = count_outcomes(answers);
    const std::string unopened = unopened_text(answers);
    const std::string count_text = std::to_string(counts.processed) + "件処理／失敗" +
                                   std::to_string(counts.failed) + "件／所要 " +
                                   format_elapsed(elapsed_ms);
    std::string text = std::string(headline(outcome)) + "（" + count_text + "）";
    std::string notice = count_text;
    for (const std::string& note : {error.value_or(""), unopened}) {
        if (!note.empty()) {
            text += " " + note;
            notice += " " + note;
        }
    }
    const bool ok = outcome == "completed" && unopened.empty();
    return {std::move(outcome), std::move(text), std::move(notice), ok ? "ok" : "warn", elapsed_ms};
}

Json manual_run_end_json(const ManualRunEnd& end) {
    return {{"outcome", end.outcome},
            {"text", end.text},
            {"kind", end.kind},
            {"elapsed_ms", end.elapsed_ms}};
}

struct ManualRunSequence::Run {
    enum class Step {
        Hinotes,
        HinotesAnswered,
        Resummary,
        ResummaryAnswered,
        Closing,
        Closed,
        Done
    };
    Step step = Step::Hinotes;
    bool page_gone = false;
    std::int64_t started_ms = 0;
    std::int64_t ended_ms = 0;
    std::vector<Json> answers;
    // Set once a command ended the run: "stopped" or "failed".
    std::optional<std::string> cut;
    std::optional<std::string> error;
};

ManualRunSequence::ManualRunSequence(ManualRunPorts ports) : ports_(std::move(ports)) {}

ManualRunSequence::~ManualRunSequence() = default;

std::size_t ManualRunSequence::runs_under_way() const {
    return runs_.size();
}

std::shared_ptr<ManualRunSequence::Run> ManualRunSequence::page_run() {
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
        if (!(*it)->page_gone) {
            return *it;
        }
    }
    return nullptr;
}

std::function<void(const CommandReply&)> ManualRunSequence::page_invokes(std::string_view command) {
    using Step = Run::Step;
    std::shared_ptr<Run> run;
    if (command == "run_hinotes_processing") {
        run = std::make_shared<Run>();
        run->started_ms = ports_.now_ms();
        runs_.push_back(run);
        ports_.hold();
    } else if (command == "run_resummarization") {
        run = page_run();
        if (!run || run->step != Step::HinotesAnswered || run->cut) {
            return {};
        }
        run->step = Step::Resummary;
    } else if (command == "close_hinotes") {
        run = page_run();
        if (!run || (run->step != Step::HinotesAnswered && run->step != Step::ResummaryAnswered)) {
            return {};
        }
        run->step = Step::Closing;
    } else if (command == "notify_manual_run_finished") {
        if (run = page_run(); run && run->step == Step::Closed) {
            finish(run);
        }
        return {};
    } else {
        return {};
    }
    return [this, weak = std::weak_ptr<Run>(run)](const CommandReply& reply) {
        if (const auto alive = weak.lock()) {
            answered(alive, reply);
        }
    };
}

void ManualRunSequence::page_gone() {
    const auto runs = runs_;
    for (const auto& run : runs) {
        if (!run->page_gone) {
            run->page_gone = true;
            go_on_alone(run);
        }
    }
}

void ManualRunSequence::answered(const std::shared_ptr<Run>& run, const CommandReply& reply) {
    using Step = Run::Step;
    const Json answer = reply.resolved ? Json::parse(reply.json, nullptr, false) : Json();
    switch (run->step) {
        case Step::Hinotes:
        case Step::Resummary:
            if (!reply.resolved) {
                run->cut = "failed";
                run->error = rejection_text(reply.json);
            } else {
                run->answers.push_back(answer);
                if (answer.is_object() && answer.value("stopped", false) == true) {
                    run->cut = "stopped";
                }
            }
            run->step =
                run->step == Step::Hinotes ? Step::HinotesAnswered : Step::ResummaryAnswered;
            break;
        case Step::Closing:
            // A window that would not close changes nothing of the outcome.
            run->ended_ms = ports_.now_ms();
            run->step = Step::Closed;
            break;
        default:
            return;
    }
    if (run->page_gone) {
        go_on_alone(run);
    }
}

void ManualRunSequence::invoke_for(const std::shared_ptr<Run>& run, std::string_view command,
                                   const nlohmann::ordered_json& args) {
    ports_.invoke(command, args, [this, weak = std::weak_ptr<Run>(run)](CommandReply reply) {
        if (const auto alive = weak.lock()) {
            answered(alive, reply);
        }
    });
}

// The page's remaining steps, taken the way the page takes them.
void ManualRunSequence::go_on_alone(const std::shared_ptr<Run>& run) {
    using Step = Run::Step;
    switch (run->step) {
        case Step::HinotesAnswered:
            if (!run->cut) {
                run->step = Step::Resummary;
                invoke_for(run, "run_resummarization", nlohmann::ordered_json::object());
                return;
            }
            [[fallthrough]];
        case Step::ResummaryAnswered:
            run->step = Step::Closing;
            invoke_for(run, "close_hinotes", nlohmann::ordered_json::object());
            return;
        case Step::Closed: {
            const ManualRunEnd end = manual_run_end(run->answers, run->cut.value_or("completed"),
                                                    run->error, run->ended_ms - run->started_ms);
            ports_.invoke("notify_manual_run_finished",
                          {{"outcome", end.outcome}, {"detail", end.notice}}, [](CommandReply) {});
            ports_.finished_alone(end);
            finish(run);
            return;
        }
        default:
            // A command is under way; its answer brings the next step.
            return;
    }
}

void ManualRunSequence::finish(const std::shared_ptr<Run>& run) {
    run->step = Run::Step::Done;
    std::erase(runs_, run);
    ports_.release();
}

}  // namespace vellumtrack::app

/*
 * Decides how a run ended and words that end for the notice, the dashboard, the last-run record
 * and the schedule's row. The input is a set of stages, HiNotes and re-summary, either of which
 * may be absent, plus an optional failure text; they can be rebuilt from the commands' JSON
 * answers. The decision reduces them to a result, note counts, a cause and the unopened rows, and
 * the wording works from these. A note can occur in both stages, so totals count note ids while
 * causes count single outcomes.
 */
#include "run_outcome.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "note_run.hpp"

namespace vellumtrack::app {

namespace {

using core::NoteOutcome;
using core::NoteOutcomeKind;
using core::RunResult;
using Json = nlohmann::json;

// The pointers refer into the stages, which must outlive the list. HiNotes outcomes come first,
// and that order settles ties between causes.
std::vector<const NoteOutcome*> all_outcomes(const RunStages& stages) {
    std::vector<const NoteOutcome*> outcomes;
    if (stages.hinotes) {
        for (const NoteOutcome& outcome : stages.hinotes->processed) {
            outcomes.push_back(&outcome);
        }
    }
    if (stages.resummary) {
        for (const NoteOutcome& outcome : stages.resummary->processed) {
            outcomes.push_back(&outcome);
        }
    }
    return outcomes;
}

bool failed(const NoteOutcome* outcome) {
    return outcome->outcome == NoteOutcomeKind::Failed;
}

struct MainCause {
    std::size_t notes = 0;
    std::string detail;
};

// The kind of failure most notes met, told by the first of them; the kind met first among
// equals. Grouped by kind, not text: the texts name the note, and one note's own diagnostic
// never hides the cause that many shared.
std::optional<MainCause> main_cause(std::span<const NoteOutcome* const> outcomes) {
    // A vector, not a map, so the kinds stay in the order in which they were first met.
    std::vector<std::pair<core::ErrorCategory, MainCause>> kinds;
    for (const NoteOutcome* outcome : outcomes) {
        if (!failed(outcome)) {
            continue;
        }
        const auto known = std::find_if(kinds.begin(), kinds.end(), [&](const auto& kind) {
            return kind.first == outcome->category;
        });
        if (known == kinds.end()) {
            // The first note of a kind supplies the text; later ones just raise the number.
            kinds.push_back({outcome->category, {1, outcome->detail}});
        } else {
            ++known->second.notes;
        }
    }
    // The first of equal maxima is returned: with two failures of one kind and two of another, the
    // kind met first wins. Without failures the list is empty and the end comes back.
    const auto most = std::max_element(
        kinds.begin(), kinds.end(),
        [](const auto& a, const auto& b) { return a.second.notes < b.second.notes; });
    if (most == kinds.end()) {
        return std::nullopt;
    }
    return most->second;
}

// Why the run was cut short, with the notes it left for the next run.
std::optional<std::string> cut_short(const RunStages& stages) {
    // HiNotes is asked first, so its reason hides one from the re-summary. With 3 notes left, the
    // text ends in "（未処理のノート 3件）".
    if (stages.hinotes && stages.hinotes->aborted_reason) {
        return *stages.hinotes->aborted_reason + "（未処理のノート " +
               std::to_string(stages.hinotes->unprocessed_notes) + "件）";
    }
    if (stages.resummary && stages.resummary->aborted_reason) {
        return *stages.resummary->aborted_reason;
    }
    return std::nullopt;
}

bool stopped(const RunStages& stages) {
    return (stages.hinotes && stages.hinotes->stopped) ||
           (stages.resummary && stages.resummary->stopped);
}

// A note the HiNotes run only exported goes on to its re-summary; a stop before that leaves its
// way unfinished. A failure ends a note's way too.
bool finished_before_the_stop(const RunStages& stages, const std::string& note_id) {
    const auto listed = [&](const std::vector<NoteOutcome>& outcomes) {
        return std::any_of(outcomes.begin(), outcomes.end(),
                           [&](const NoteOutcome& outcome) { return outcome.note_id == note_id; });
    };
    const auto failed_there = [&](const std::vector<NoteOutcome>& outcomes) {
        return std::any_of(outcomes.begin(), outcomes.end(), [&](const NoteOutcome& outcome) {
            return outcome.note_id == note_id && failed(&outcome);
        });
    };
    // Say a was exported, b failed in HiNotes, and c was exported and re-summarised before the
    // stop. Then b and c are finished, while a is not and will be left out of the count.
    return (stages.hinotes && failed_there(stages.hinotes->processed)) ||
           (stages.resummary && listed(stages.resummary->processed));
}

std::string_view headline(RunResult result) {
    switch (result) {
        case RunResult::Completed:
            return "実行が完了しました";
        case RunResult::Stopped:
            return "停止指示により中断しました";
        // Shares the return below, which also serves as the answer for a value outside the
        // enumeration.
        case RunResult::Failed:
            break;
    }
    return "実行に失敗しました";
}

std::string counts_and_notes(const RunOutcome& outcome, std::int64_t elapsed_ms) {
    // 3 notes, 1 failure and 65000 ms give "3件処理／失敗1件／所要 1分05秒".
    return std::to_string(outcome.processed) + "件処理／失敗" + std::to_string(outcome.failed) +
           "件／所要 " + format_elapsed(elapsed_ms);
}

std::string with_notes(std::string text, const RunOutcome& outcome) {
    // The cause comes before the unopened rows. Empty parts are skipped so that no stray blanks
    // are left.
    for (const std::string& note : {outcome.cause.value_or(""), outcome.unopened}) {
        if (!note.empty()) {
            text += " " + note;
        }
    }
    return text;
}

// "再要約した {} 件中 {} 件が失敗しました: {}", or none when no re-summarised note failed.
std::optional<std::string> resummary_failures(const core::ResummarizeRunSummary& resummary) {
    std::vector<const NoteOutcome*> outcomes;
    for (const NoteOutcome& outcome : resummary.processed) {
        outcomes.push_back(&outcome);
    }
    const auto cause = main_cause(outcomes);
    if (!cause) {
        return std::nullopt;
    }
    const auto failures = std::count_if(outcomes.begin(), outcomes.end(), failed);
    // With 5 outcomes, 2 of them failed, this reads "再要約した 5 件中 2 件が失敗しました: " and the main cause.
    // The number covers all failures, even where they differ in kind from the cause shown.
    return "再要約した " + std::to_string(outcomes.size()) + " 件中 " + std::to_string(failures) +
           " 件が失敗しました: " + cause->detail;
}

std::string text_of(const Json& value) {
    // A value that is not text is written as JSON: 12 becomes "12" and null becomes "null".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::vector<NoteOutcome> outcomes_of(const Json& answer) {
    std::vector<NoteOutcome> outcomes;
    // The lookup with a default throws on anything but an object, so callers check the answer
    // first.
    const Json processed = answer.value("processed", Json::array());
    // Looping over an object would visit its member values as if they were notes, so anything but
    // an array counts as empty.
    for (const Json& entry : processed.is_array() ? processed : Json::array()) {
        if (!entry.is_object()) {
            continue;
        }
        NoteOutcome outcome;
        outcome.note_id = text_of(entry.value("note_id", Json()));
        // Another word, or none, leaves the outcome at its default.
        if (entry.value("outcome", Json()) == "failed") {
            outcome.outcome = NoteOutcomeKind::Failed;
        }
        const Json detail = entry.value("detail", Json());
        // Null and missing are both made empty here, as the conversion would otherwise show the
        // word "null".
        outcome.detail = detail.is_null() ? "" : text_of(detail);
        const Json category = entry.value("category", Json());
        // A missing or unknown category falls under Other, so the failure still takes part in the
        // search for the main cause.
        outcome.category = category.is_string()
                               ? core::error_category_from_text(category.get<std::string>())
                                     .value_or(core::ErrorCategory::Other)
                               : core::ErrorCategory::Other;
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::optional<std::string> optional_text(const Json& answer, const char* key) {
    const Json value = answer.value(key, Json());
    // An empty reason counts as none; otherwise it would mark the run as cut short with nothing to
    // show.
    if (!value.is_string() || value.get<std::string>().empty()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

core::HinotesRunSummary hinotes_of(const Json& answer) {
    core::HinotesRunSummary summary;
    summary.processed = outcomes_of(answer);
    summary.aborted_reason = optional_text(answer, "aborted_reason");
    // Compared as JSON, so a missing member or one of another type is simply false.
    summary.stopped = answer.value("stopped", Json()) == true;
    const Json left = answer.value("unprocessed_notes", Json());
    // Parsed whole numbers from zero up are stored as unsigned; a negative number, a fraction or
    // text gives 0.
    summary.unprocessed_notes = left.is_number_unsigned() ? left.get<std::uint32_t>() : 0;
    const Json unopened = answer.value("unopened", Json::array());
    for (const Json& label : unopened.is_array() ? unopened : Json::array()) {
        summary.unopened.push_back(text_of(label));
    }
    return summary;
}

core::ResummarizeRunSummary resummary_of(const Json& answer) {
    core::ResummarizeRunSummary summary;
    summary.processed = outcomes_of(answer);
    summary.aborted_reason = optional_text(answer, "aborted_reason");
    summary.stopped = answer.value("stopped", Json()) == true;
    return summary;
}

}  // namespace

RunOutcome decide_run_outcome(const RunStages& stages) {
    RunOutcome outcome;
    const auto outcomes = all_outcomes(stages);
    // Sets, so a note exported by HiNotes and then failed in its re-summary counts as one
    // processed and one failed.
    std::set<std::string> processed;
    std::set<std::string> failed_notes;
    for (const NoteOutcome* note : outcomes) {
        processed.insert(note->note_id);
        if (failed(note)) {
            failed_notes.insert(note->note_id);
        }
    }
    if (stopped(stages)) {
        // Failed notes survive this filter, as a failure in either stage counts as finished. The
        // failed count therefore cannot exceed the processed one.
        std::erase_if(processed, [&](const std::string& note_id) {
            return !finished_before_the_stop(stages, note_id);
        });
    }
    outcome.processed = processed.size();
    outcome.failed = failed_notes.size();
    if (stages.hinotes) {
        outcome.unopened = core::unopened_rows_text(stages.hinotes->unopened);
    }

    // The order is a ranking: a rejection outranks a stop, a stop outranks a reason for aborting,
    // and the counts are looked at last. A stopped run that also has such a reason is thus
    // reported as stopped, without a cause.
    if (stages.failure) {
        outcome.result = RunResult::Failed;
        outcome.cause = stages.failure;
    } else if (stopped(stages)) {
        outcome.result = RunResult::Stopped;
    } else if (auto reason = cut_short(stages)) {
        outcome.result = RunResult::Failed;
        // Failures make the run failed when every note failed: 5 of 5 does, 4 of 5 does not. A run
        // without notes is excluded, as 0 equals 0.
        outcome.cause = std::move(reason);
    } else if (outcome.processed > 0 && outcome.failed == outcome.processed) {
        outcome.result = RunResult::Failed;
        if (const auto cause = main_cause(outcomes)) {
            // The number belongs to the main cause alone: of 4 failures with 3 of one kind, the
            // text starts with "3 件: ".
            outcome.cause = std::to_string(cause->notes) + " 件: " + cause->detail;
        }
    }
    return outcome;
}

std::string run_outcome_line(const RunOutcome& outcome, std::int64_t elapsed_ms) {
    return with_notes(
        std::string(headline(outcome.result)) + "（" + counts_and_notes(outcome, elapsed_ms) + "）",
        outcome);
}

std::string run_outcome_notice(const RunOutcome& outcome, std::int64_t elapsed_ms) {
    // Leaves out the headline that the dashboard line carries.
    return with_notes(counts_and_notes(outcome, elapsed_ms), outcome);
}

bool run_outcome_needs_attention(const RunOutcome& outcome) {
    // A completed run still asks for attention when rows did not open.
    return outcome.result != RunResult::Completed || !outcome.unopened.empty();
}

core::LastRunRecord last_run_record(const RunOutcome& outcome, std::int64_t elapsed_ms,
                                    std::int64_t finished_at_ms) {
    return {outcome.result, run_outcome_line(outcome, elapsed_ms),
            run_outcome_needs_attention(outcome), finished_at_ms};
}

ScheduledRowOutcome scheduled_row_outcome(const RunStages& stages, const RunOutcome& outcome) {
    using core::ScheduleRunResult;
    // Starts as failed, and one branch below changes that, so a stopped run is a failed row too,
    // told apart by its message.
    ScheduledRowOutcome row{ScheduleRunResult::Failed, {}};
    const auto failures = stages.resummary ? resummary_failures(*stages.resummary) : std::nullopt;
    if (outcome.result == RunResult::Stopped) {
        // A stop in HiNotes decides the text even when a re-summary is present, and no re-summary
        // failures are added to it.
        const bool in_hinotes = stages.hinotes && stages.hinotes->stopped;
        row.message = std::string(in_hinotes ? kHinotesStoppedText : kResummaryStoppedText);
        if (!in_hinotes && failures) {
            row.message += "（" + *failures + "）";
        }
    } else if (outcome.result == RunResult::Failed && outcome.cause) {
        row.message = *outcome.cause;
    } else if (failures) {
        row.message = *failures;
    } else {
        row.result = ScheduleRunResult::Completed;
        row.message = std::string(kScheduledRunCompletedText);
    }
    // Rows whose note did not open are named whatever the outcome: the user has to look at them.
    if (!outcome.unopened.empty()) {
        row.message += " " + outcome.unopened;
    }
    return row;
}

std::string format_elapsed(std::int64_t ms) {
    // Whole seconds, rounded down, so 59999 ms is 59 seconds. A negative time, as after a clock
    // set back, becomes 0.
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    const std::int64_t h = s / 3600;
    const std::int64_t m = (s % 3600) / 60;
    const std::int64_t rest = s % 60;
    // Pads the units after the leading one: 3725 seconds are 1 hour, 2 minutes and 5 seconds,
    // shown as "1時間02分05秒".
    const auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (h > 0) {
        return std::to_string(h) + "時間" + two(m) + "分" + two(rest) + "秒";
    }
    if (m > 0) {
        return std::to_string(m) + "分" + two(rest) + "秒";
    }
    return std::to_string(rest) + "秒";
}

RunStages stages_from_answers(const std::vector<Json>& answers,
                              std::optional<std::string> failure) {
    RunStages stages;
    stages.failure = std::move(failure);
    // The position tells the stage. An answer that is not an object, such as one that did not
    // parse, leaves its stage absent and does not shift the other.
    if (!answers.empty() && answers[0].is_object()) {
        stages.hinotes = hinotes_of(answers[0]);
    }
    if (answers.size() > 1 && answers[1].is_object()) {
        stages.resummary = resummary_of(answers[1]);
    }
    return stages;
}

}  // namespace vellumtrack::app

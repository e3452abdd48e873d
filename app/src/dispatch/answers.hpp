// The answers that pages read from the commands, as the walk writes them: members in the order
// the page has always received them, a nullable member written as null when absent and an
// optional one left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json_walk.hpp"
#include "pipeline_interfaces.hpp"
#include "settings.hpp"

namespace vellumtrack::app::answers {

using json_walk::Json;
using json_walk::Member;
using json_walk::Nullable;

// The stored record in the settings file's own form, then whether a key is stored (never the
// key itself).
struct SettingsView {
    // to_page spreads this record's members into the answer's top level instead of nesting them
    // under "settings", which is why this type has no members() list.
    core::AppSettings settings;
    bool has_api_key = false;
};
// The record's members side by side with has_api_key, in one object.
Json to_page(const SettingsView& view);
// Appends the compact text of to_page to `out`; what `out` already holds stays in place.
void write_page(const SettingsView& view, std::string& out);

// Describes one problem with the settings file. The three texts are plain strings and so are
// present in each answer, while the position may be unknown: `line` and `column` are then null,
// which a page can tell from a real number such as 0.
struct SettingsFileProblem {
    std::string path;
    std::string folder;
    std::string problem;
    Nullable<std::size_t> line;
    Nullable<std::size_t> column;
    // The list behind the written object, here and in the types below: its order is the order of
    // the members on the page, and its strings are the names the page reads. A field missing from
    // the list is not written. Renaming a field without its pointer here fails to compile, but a
    // changed string compiles and the page no longer finds the member.
    static constexpr auto members() {
        return std::tuple{Member{"path", &SettingsFileProblem::path},
                          Member{"folder", &SettingsFileProblem::folder},
                          Member{"problem", &SettingsFileProblem::problem},
                          Member{"line", &SettingsFileProblem::line},
                          Member{"column", &SettingsFileProblem::column}};
    }
};

// One entry of DashboardState::notes. The title, the output folder and the two error members are
// nullable, each on its own, so a reader has to test each before use; the other members have a
// value in every entry.
struct DashboardNote {
    std::string note_id;
    std::string original_file_name;
    Nullable<std::string> generated_title;
    std::string state;
    Nullable<std::string> output_dir;
    std::size_t attempt_count = 0;
    Nullable<std::string> last_error;
    Nullable<std::string> last_error_category;
    bool retryable = false;
    // Not nullable, so an unset time goes out as 0 and not as null.
    std::size_t updated_at_ms = 0;
    static constexpr auto members() {
        using N = DashboardNote;
        return std::tuple{Member{"note_id", &N::note_id},
                          Member{"original_file_name", &N::original_file_name},
                          Member{"generated_title", &N::generated_title},
                          Member{"state", &N::state},
                          Member{"output_dir", &N::output_dir},
                          Member{"attempt_count", &N::attempt_count},
                          Member{"last_error", &N::last_error},
                          Member{"last_error_category", &N::last_error_category},
                          Member{"retryable", &N::retryable},
                          Member{"updated_at_ms", &N::updated_at_ms}};
    }
};

// How a run's line is shown: "warn" when it needs the user's attention, else "ok".
std::string line_kind(bool attention);

// The answer of a run's end: the line the dashboard keeps and the kind it is shown as.
struct ManualRunEnd {
    std::string outcome;
    std::string text;
    std::string kind;  // line_kind
    // A plain count beside the text, so a page need not read the number out of the sentence; 0 is
    // written as well.
    std::size_t failed = 0;
    static constexpr auto members() {
        return std::tuple{Member{"outcome", &ManualRunEnd::outcome},
                          Member{"text", &ManualRunEnd::text}, Member{"kind", &ManualRunEnd::kind},
                          Member{"failed", &ManualRunEnd::failed}};
    }
};

// How the last run ended, as the dashboard shows its line.
struct LastRun {
    // The first three members match those of ManualRunEnd. This type adds the time of the end in
    // place of the count of failures, so the two are not interchangeable for a page.
    std::string outcome;
    std::string text;
    std::string kind;  // line_kind
    std::size_t finished_at_ms = 0;
    static constexpr auto members() {
        return std::tuple{Member{"outcome", &LastRun::outcome}, Member{"text", &LastRun::text},
                          Member{"kind", &LastRun::kind},
                          Member{"finished_at_ms", &LastRun::finished_at_ms}};
    }
};

// A snapshot of the dashboard. Left at its defaults it describes no activity: the flags are false,
// the count is 0 and the nullable members are null. Whoever fills it must still set `notes` when
// the ledger could be read, even if it has no notes, because an empty list and null mean different
// things there.
struct DashboardState {
    bool is_running = false;
    Nullable<std::string> current_stage;
    std::size_t processed_in_run = 0;
    // Null when no target is known: 3 processed with a null target is progress without a total,
    // not 3 of 0.
    Nullable<std::size_t> target_in_run;
    Nullable<std::string> current_note;
    Nullable<std::size_t> wait_until_ms;
    bool waiting_for_service = false;
    // Null while another operation holds the ledger.
    Nullable<std::vector<DashboardNote>> notes;
    // A whole nested object or null; when it is present, its own members are all present.
    Nullable<LastRun> last_run;
    static constexpr auto members() {
        using S = DashboardState;
        return std::tuple{Member{"is_running", &S::is_running},
                          Member{"current_stage", &S::current_stage},
                          Member{"processed_in_run", &S::processed_in_run},
                          Member{"target_in_run", &S::target_in_run},
                          Member{"current_note", &S::current_note},
                          Member{"wait_until_ms", &S::wait_until_ms},
                          Member{"waiting_for_service", &S::waiting_for_service},
                          Member{"notes", &S::notes},
                          Member{"last_run", &S::last_run}};
    }
};

// The preview values that do not include the HiNotes eligible count, which is in
// RunPreviewHinotes. The two counts here stand at opposite ends of the type because members()
// keeps the page's order.
struct RunPreviewLight {
    // The counts are null while another operation holds the ledger.
    Nullable<std::size_t> resummarize_eligible_count;
    // The stored conditions and template in the settings file's own form.
    Json hinotes_summary;
    // Kept as Json, like the conditions above, so this type does not name the fields inside and
    // need not change with them.
    Json resummary_template;
    std::string resummary_engine;
    bool hide_hinotes_window = false;
    // 0 says that nothing is unfinished, null that the number cannot be told at the moment.
    Nullable<std::size_t> hinotes_unfinished_count;
    static constexpr auto members() {
        using P = RunPreviewLight;
        return std::tuple{Member{"resummarize_eligible_count", &P::resummarize_eligible_count},
                          Member{"hinotes_summary", &P::hinotes_summary},
                          Member{"resummary_template", &P::resummary_template},
                          Member{"resummary_engine", &P::resummary_engine},
                          Member{"hide_hinotes_window", &P::hide_hinotes_window},
                          Member{"hinotes_unfinished_count", &P::hinotes_unfinished_count}};
    }
};

// The other half of the preview, an answer of its own beside RunPreviewLight. Neither member is
// nullable: without labels the page receives an empty list, and the count is always a number.
struct RunPreviewHinotes {
    std::size_t hinotes_eligible_count = 0;
    std::vector<std::string> current_template_labels;
    static constexpr auto members() {
        return std::tuple{
            Member{"hinotes_eligible_count", &RunPreviewHinotes::hinotes_eligible_count},
            Member{"current_template_labels", &RunPreviewHinotes::current_template_labels}};
    }
};

// One note a run worked on; only a failed one has its category.
struct ProcessedNote {
    std::string note_id;
    std::string outcome;
    std::string detail;
    // std::optional and not Nullable, so the key itself disappears when there is no value: a
    // successful note has "note_id", "outcome" and "detail" and no "category", where a Nullable
    // would have given "category":null.
    std::optional<std::string> category;
    static constexpr auto members() {
        return std::tuple{
            Member{"note_id", &ProcessedNote::note_id}, Member{"outcome", &ProcessedNote::outcome},
            Member{"detail", &ProcessedNote::detail}, Member{"category", &ProcessedNote::category}};
    }
};

// The notes of a run as the page reads them, a succeeded one's outcome named `succeeded`.
std::vector<ProcessedNote> processed_notes(const std::vector<core::NoteOutcome>& outcomes,
                                           std::string_view succeeded);

// Outcomes are "exported" or "failed".
struct HinotesRunSummary {
    // The form processed_notes returns when `succeeded` is "exported".
    std::vector<ProcessedNote> processed;
    // The skipped notes are bare strings in lists of their own, without outcome or detail, so
    // counting `processed` does not count them.
    std::vector<std::string> skipped_already_done;
    std::vector<std::string> skipped_stopped;
    // Separate from `stopped`, so an abort with its reason and a stop can be told apart; null when
    // there is no reason to give.
    Nullable<std::string> aborted_reason;
    bool stopped = false;
    std::size_t unprocessed_notes = 0;
    std::vector<std::string> unopened;
    static constexpr auto members() {
        using H = HinotesRunSummary;
        return std::tuple{Member{"processed", &H::processed},
                          Member{"skipped_already_done", &H::skipped_already_done},
                          Member{"skipped_stopped", &H::skipped_stopped},
                          Member{"aborted_reason", &H::aborted_reason},
                          Member{"stopped", &H::stopped},
                          Member{"unprocessed_notes", &H::unprocessed_notes},
                          Member{"unopened", &H::unopened}};
    }
};

// Outcomes are "completed" or "failed".
struct ResummarizeRunSummary {
    // The form processed_notes returns when `succeeded` is "completed".
    std::vector<ProcessedNote> processed;
    std::vector<std::string> skipped_missing_output_dir;
    bool stopped = false;
    // Follows `stopped` here but precedes it in HinotesRunSummary. Each members() list keeps its
    // own order, so one cannot be copied over the other.
    Nullable<std::string> aborted_reason;
    static constexpr auto members() {
        using R = ResummarizeRunSummary;
        return std::tuple{Member{"processed", &R::processed},
                          Member{"skipped_missing_output_dir", &R::skipped_missing_output_dir},
                          Member{"stopped", &R::stopped},
                          Member{"aborted_reason", &R::aborted_reason}};
    }
};

// `name` is "" for a path without a file name.
struct WatchedFile {
    // This type serves as the single `resolved` file and as the element of both lists in
    // DownloadResolution, so a member added here shows up in all three places.
    std::string path;
    std::string name;
    std::size_t size = 0;
    std::size_t modified_ms = 0;
    bool stable = false;
    static constexpr auto members() {
        return std::tuple{Member{"path", &WatchedFile::path}, Member{"name", &WatchedFile::name},
                          Member{"size", &WatchedFile::size},
                          Member{"modified_ms", &WatchedFile::modified_ms},
                          Member{"stable", &WatchedFile::stable}};
    }
};

struct DownloadResolution {
    std::string status;  // "pending", "resolved" or "ambiguous"
    // The key is written for each status, with null when no file was settled on, so a page can
    // read it without looking at `status` first.
    Nullable<WatchedFile> resolved;
    std::vector<WatchedFile> candidates;
    std::vector<WatchedFile> new_files;
    static constexpr auto members() {
        using D = DownloadResolution;
        return std::tuple{Member{"status", &D::status}, Member{"resolved", &D::resolved},
                          Member{"candidates", &D::candidates}, Member{"new_files", &D::new_files}};
    }
};

// The findings and the error stand side by side: an `error` does not replace the rest, so a path
// that was found can be reported together with what went wrong later. `source` and `login` are
// always text.
struct CodexEnvironment {
    Nullable<std::string> executable_path;
    std::string source;
    Nullable<std::string> version;
    std::string login;
    Nullable<std::string> error;
    static constexpr auto members() {
        using C = CodexEnvironment;
        return std::tuple{Member{"executable_path", &C::executable_path},
                          Member{"source", &C::source}, Member{"version", &C::version},
                          Member{"login", &C::login}, Member{"error", &C::error}};
    }
};

// Start and end are nullable separately, so a run that has begun but not ended can be told:
// scheduled 1000, started 1200, finished null. The times are signed 64-bit here, unlike the
// std::size_t times of the dashboard types.
struct ScheduleRun {
    std::int64_t scheduled_at_ms = 0;
    Nullable<std::int64_t> started_at_ms;
    Nullable<std::int64_t> finished_at_ms;
    std::string result;
    Nullable<std::string> detail;
    static constexpr auto members() {
        return std::tuple{Member{"scheduled_at_ms", &ScheduleRun::scheduled_at_ms},
                          Member{"started_at_ms", &ScheduleRun::started_at_ms},
                          Member{"finished_at_ms", &ScheduleRun::finished_at_ms},
                          Member{"result", &ScheduleRun::result},
                          Member{"detail", &ScheduleRun::detail}};
    }
};

// `enabled` and `task_state` are independent members, so an enabled schedule can be reported as
// "not_registered". `recent_runs` is an empty list when there are none, while the time and the
// next run are null when absent.
struct ScheduleStatus {
    bool enabled = false;
    Nullable<std::string> time;
    Nullable<std::int64_t> next_run_at_ms;
    bool missed_today = false;
    std::vector<ScheduleRun> recent_runs;
    // "registered", "not_registered", "checking" or "no_manager".
    Nullable<std::string> task_state;
    static constexpr auto members() {
        using S = ScheduleStatus;
        return std::tuple{Member{"enabled", &S::enabled},
                          Member{"time", &S::time},
                          Member{"next_run_at_ms", &S::next_run_at_ms},
                          Member{"missed_today", &S::missed_today},
                          Member{"recent_runs", &S::recent_runs},
                          Member{"task_state", &S::task_state}};
    }
};

// check_for_update sets `version` and `notes` just when `available` is true. Otherwise the page
// gets, for example, {"available":false,"version":null,"notes":null,"current_version":"1.2.0"}.
struct UpdateCheckResult {
    bool available = false;
    Nullable<std::string> version;
    Nullable<std::string> notes;
    // The installed program's version, filled in with or without an update.
    std::string current_version;
    static constexpr auto members() {
        using U = UpdateCheckResult;
        return std::tuple{Member{"available", &U::available}, Member{"version", &U::version},
                          Member{"notes", &U::notes},
                          Member{"current_version", &U::current_version}};
    }
};

}  // namespace vellumtrack::app::answers

#include "note_run.hpp"

#include <algorithm>
#include <utility>

#include "note_worker.hpp"
#include "run_judge.hpp"
#include "text.hpp"
#include "work_list.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

class NeverStop final : public StopSignal {
  public:
    bool is_stop_requested() const override { return false; }
};

// A note done for HiNotes or stopped for good is only listed in the summary.
bool skipped(const NoteRecord& record, HinotesRunSummary& summary) {
    if (is_done_for_hinotes(record)) {
        summary.skipped_already_done.push_back(record.note_id);
        return true;
    }
    if (record.state == NoteState::Stopped) {
        summary.skipped_stopped.push_back(record.note_id);
        return true;
    }
    return false;
}

using RunStatus = Status<RunNotesError>;

// An empty list while the ledger holds unfinished notes is what a HiNotes that draws its pages
// without their data shows too: the note list page decides before any note is touched.
RunStatus check_empty_list(HiNotesDriver& driver, const Listing& listing) {
    if (!listing.list_empty || listing.work_list.empty()) {
        return {};
    }
    if (auto problem = driver.site_problem()) {
        RunNotesError failed = RunNotesError::list_failed(site_unreachable(std::move(*problem)));
        failed.ledger_waiting = static_cast<std::uint32_t>(listing.work_list.size());
        return err(std::move(failed));
    }
    return {};
}

// Every note listed is entered now, the ones beyond the limit or a stop too: a later run then
// finds its label in the ledger and opens no row for it.
RunStatus register_all(ProcessingLedger& ledger, Clock& clock,
                       std::span<const ListedNote> work_list) {
    for (const ListedNote& entry : work_list) {
        if (auto registered = ledger.upsert_detected(entry.note_id, entry.label, clock.now_ms());
            !registered) {
            return err(RunNotesError::ledger(registered.error()));
        }
    }
    return {};
}

// The ordered work list taken note by note, up to the limit, a stop or an outage; then what was
// set aside is settled and what is left is counted.
class NoteRun {
  public:
    NoteRun(HiNotesDriver& driver, ProcessingLedger& ledger, Clock& clock, Listing& listing,
            const StopSignal& stop, const fs::path& output_root,
            const HiNotesSummaryConditions& conditions, std::string_view file_name_template,
            RunProgress& progress)
        : driver_(driver),
          ledger_(ledger),
          clock_(clock),
          listing_(listing),
          entries_(listing.work_list),
          stop_(stop),
          judge_(driver, ledger, clock, entries_, summary_.processed),
          worker_(driver, ledger, clock, output_root, conditions, file_name_template, progress,
                  judge_) {}

    Result<HinotesRunSummary, RunNotesError> run(std::uint32_t limit) {
        if (auto taken = take_notes(limit); !taken) {
            return err(std::move(taken).error());
        }
        if (auto settled = settle(); !settled) {
            return err(std::move(settled).error());
        }
        if (auto counted = count_left(); !counted) {
            return err(std::move(counted).error());
        }
        // A stop asked for during the last note the run took must still hold back what the
        // caller would start next.
        summary_.stopped = summary_.stopped || stop_.is_stop_requested();
        return std::move(summary_);
    }

  private:
    enum class Taken { Skipped, Worked, RunEnds };

    RunStatus take_notes(std::uint32_t limit) {
        std::uint32_t worked_on = 0;
        for (std::size_t position = 0; position < entries_.size(); ++position) {
            if (worked_on >= limit) {
                left_from_ = position;
                break;
            }
            if (stop_.is_stop_requested()) {
                summary_.stopped = true;
                left_from_ = position;
                break;
            }
            auto taken = take(position);
            if (!taken) {
                return err(std::move(taken).error());
            }
            if (*taken == Taken::RunEnds) {
                break;
            }
            worked_on += *taken == Taken::Worked ? 1 : 0;
        }
        return {};
    }

    // One note's steps: its row, its work, and what its outcome tells the run.
    Result<Taken, RunNotesError> take(std::size_t position) {
        const ListedNote& entry = entries_[position];
        // A note listed twice whose first try waits for its verdict: no other note decided it.
        if (judge_.holds(entry.note_id)) {
            auto settled = judge_.settle_at_end();
            if (!settled) {
                return err(RunNotesError::ledger(settled.error()));
            }
            if (*settled) {
                summary_.aborted_reason = std::move(*settled);
                left_from_ = position;
                return Taken::RunEnds;
            }
        }
        auto record = register_note(ledger_, entry, clock_.now_ms());
        if (!record) {
            return err(std::move(record).error());
        }
        if (skipped(*record, summary_)) {
            return Taken::Skipped;
        }
        auto work = worker_.work(entry, record->state, listed_now(entry));
        if (!work) {
            return err(RunNotesError::ledger(work.error()));
        }
        if (work->replaced_by) {
            return take_replacement(position, std::move(*work->replaced_by));
        }
        return taken(position, std::move(*work));
    }

    // The note HiNotes lists under the label now takes the old one's turn.
    Result<Taken, RunNotesError> take_replacement(std::size_t position, std::string note_id) {
        const ListedNote current{std::move(note_id), entries_[position].label};
        auto record = register_note(ledger_, current, clock_.now_ms());
        if (!record) {
            return err(std::move(record).error());
        }
        if (skipped(*record, summary_)) {
            return Taken::Skipped;
        }
        auto work = worker_.work(current, record->state);
        if (!work) {
            return err(RunNotesError::ledger(work.error()));
        }
        return taken(position, std::move(*work));
    }

    Taken taken(std::size_t position, NoteWork work) {
        if (work.counted) {
            summary_.processed.push_back(std::move(work.outcome));
        }
        if (work.abort_reason) {
            summary_.aborted_reason = std::move(work.abort_reason);
            left_from_ = position + 1;
            return Taken::RunEnds;
        }
        return Taken::Worked;
    }

    // Only a note whose id the ledger gave for its label may have been replaced under it.
    NoteIdListedNow listed_now(const ListedNote& entry) const {
        const auto shown = listing_.shown_once.find(entry.label);
        if (!listing_.answered_by_ledger.contains(entry.label) ||
            shown == listing_.shown_once.end() || shown->second != entry.note_id) {
            return {};
        }
        return [this, &entry] {
            return note_id_listed_now(driver_, listing_.shown_once, entry.label, stop_);
        };
    }

    // A failure still set aside: a stop leaves it no note's; otherwise the note list decides.
    RunStatus settle() {
        if (summary_.stopped || stop_.is_stop_requested()) {
            if (auto settled = judge_.settle_on_stop(); !settled) {
                return err(RunNotesError::ledger(settled.error()));
            }
            return {};
        }
        if (summary_.aborted_reason) {
            return {};
        }
        auto settled = judge_.settle_at_end();
        if (!settled) {
            return err(RunNotesError::ledger(settled.error()));
        }
        summary_.aborted_reason = std::move(*settled);
        return {};
    }

    // Left over: the entries after an early end, and the notes an outage or a stop met, which
    // neither moved nor failed. Rows that did not open are new notes to this run: the next one
    // opens them again.
    RunStatus count_left() {
        std::vector<ListedNote> left;
        if (left_from_) {
            left.assign(entries_.begin() + static_cast<std::ptrdiff_t>(*left_from_),
                        entries_.end());
        }
        for (const std::string& note_id : judge_.unfinished()) {
            if (std::none_of(left.begin(), left.end(),
                             [&](const ListedNote& entry) { return entry.note_id == note_id; })) {
                left.push_back({note_id, {}});
            }
        }
        auto left_count = count_unprocessed(left, ledger_);
        if (!left_count) {
            return err(RunNotesError::ledger(left_count.error()));
        }
        summary_.unprocessed_notes =
            *left_count + static_cast<std::uint32_t>(listing_.unopened.size());
        summary_.unopened = std::move(listing_.unopened);
        return {};
    }

    HiNotesDriver& driver_;
    ProcessingLedger& ledger_;
    Clock& clock_;
    Listing& listing_;
    std::span<const ListedNote> entries_;
    const StopSignal& stop_;
    HinotesRunSummary summary_;
    RunJudge judge_;
    NoteWorker worker_;
    std::optional<std::size_t> left_from_;  // first entry counted as left over, on an early end
};

}  // namespace

std::string unopened_rows_text(std::span<const std::string> labels) {
    constexpr std::size_t kNamed = 3;
    if (labels.empty()) {
        return {};
    }
    std::string text = "詳細画面を開けなかったノート " + std::to_string(labels.size()) +
                       "件は次回の実行で再試行します: ";
    for (std::size_t i = 0; i < labels.size() && i < kNamed; ++i) {
        text += (i > 0 ? "、「" : "「") + labels[i] + "」";
    }
    if (labels.size() > kNamed) {
        text += "ほか" + std::to_string(labels.size() - kNamed) + "件";
    }
    return text;
}

Result<HinotesRunSummary, RunNotesError> run_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   Clock& clock, const fs::path& output_root,
                                                   const HiNotesSummaryConditions& conditions,
                                                   std::uint32_t limit,
                                                   std::string_view file_name_template,
                                                   const StopSignal& stop, RunProgress& progress) {
    // An empty folder would put the files into whatever folder the process runs in.
    if (is_blank(output_root.native())) {
        return err(RunNotesError{RunNotesError::Kind::OutputRootMissing, {}});
    }
    auto listing = read_work_list(driver, ledger, stop);
    if (!listing) {
        return err(std::move(listing).error());
    }
    if (auto checked = check_empty_list(driver, *listing); !checked) {
        return err(std::move(checked).error());
    }
    order_work_list(listing->work_list);
    if (auto registered = register_all(ledger, clock, listing->work_list); !registered) {
        return err(std::move(registered).error());
    }
    auto summary = NoteRun(driver, ledger, clock, *listing, stop, output_root, conditions,
                           file_name_template, progress)
                       .run(limit);
    if (summary) {
        progress.set_current_note(std::nullopt);
    }
    return summary;
}

Result<std::uint32_t, RunNotesError> preview_notes(HiNotesDriver& driver, ProcessingLedger& ledger,
                                                   std::int64_t now_ms) {
    const NeverStop never;
    auto listing = read_work_list(driver, ledger, never);
    if (!listing) {
        return err(std::move(listing).error());
    }
    std::uint32_t count = 0;
    for (const ListedNote& entry : listing->work_list) {
        auto record = register_note(ledger, entry, now_ms);
        if (!record) {
            return err(std::move(record).error());
        }
        if (needs_hinotes_work(*record)) {
            ++count;
        }
    }
    return count + static_cast<std::uint32_t>(listing->unopened.size());
}

}  // namespace vellumtrack::core
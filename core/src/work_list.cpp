/*
 * Joins the notes the driver lists with those the ledger holds into the list a run works on.
 * read_work_list leads: known_note_ids picks the labels the ledger can answer for, the driver
 * lists with their help, and build_work_list appends the ledger's own unfinished notes. Two tests
 * on a row's state, is_done_for_hinotes and needs_hinotes_work, decide what is unfinished, here
 * and in the counts. Sorting is a separate call to order_work_list. Nothing is kept between calls,
 * and a failing ledger read is handed to the caller as an error.
 */
#include "work_list.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vellumtrack::core {

namespace {

constexpr std::size_t kDatetimeKeyLength = 15;  // "YYYYMMDD-HHMMSS"

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// A list that could not be read says more when the site itself turns out not to load.
AutomationError blame_the_site(HiNotesDriver& driver, AutomationError error) {
    // These kinds already name the cause and must reach the caller unchanged, so the site is not
    // asked about them.
    if (error.kind == AutomationError::Kind::LoginLost ||
        error.kind == AutomationError::Kind::Stopped ||
        error.kind == AutomationError::Kind::SiteUnreachable) {
        return error;
    }
    if (auto problem = driver.site_problem()) {
        return site_unreachable(std::move(*problem));
    }
    return error;
}

// The list could not be read: its error, with how many of the ledger's notes still wait, since
// whatever HiNotes lists is unknown.
RunNotesError list_failed(HiNotesDriver& driver, ProcessingLedger& ledger, AutomationError error) {
    // With an empty list no ledger note counts as listed, so the result holds each one that still
    // needs work. If the ledger fails too, its error replaces the driver's.
    auto waiting = build_work_list({}, ledger);
    if (!waiting) {
        return RunNotesError::ledger(waiting.error());
    }
    RunNotesError failed = RunNotesError::list_failed(blame_the_site(driver, std::move(error)));
    failed.ledger_waiting = static_cast<std::uint32_t>(waiting->size());
    return failed;
}

}  // namespace

// A stopped note is not done, so it needs its own test. A note in RetryPending counts as work
// unless its retry starts from Resummarizing.
bool needs_hinotes_work(const NoteRecord& record) {
    return !is_done_for_hinotes(record) && record.state != NoteState::Stopped;
}

AutomationError site_unreachable(std::string problem) {
    return AutomationError{AutomationError::Kind::SiteUnreachable, std::move(problem)};
}

LedgerResult<NoteRecord> registered_note(ProcessingLedger& ledger, const std::string& note_id) {
    auto record = ledger.get_note_record(note_id);
    if (!record) {
        return err(std::move(record).error());
    }
    // Two layers: the outer result tells whether the ledger could be read, the inner optional
    // whether the row exists. A missing row becomes a not-found error.
    if (!record->has_value()) {
        return err(LedgerError::not_found(note_id));
    }
    return std::move(**record);
}

Result<NoteRecord, RunNotesError> register_note(ProcessingLedger& ledger, const ListedNote& entry,
                                                std::int64_t now_ms) {
    if (auto registered = ledger.upsert_detected(entry.note_id, entry.label, now_ms); !registered) {
        return err(RunNotesError::ledger(registered.error()));
    }
    // The row is read back, not built from `entry`, so the caller gets the state the ledger holds.
    auto record = registered_note(ledger, entry.note_id);
    if (!record) {
        return err(RunNotesError::ledger(record.error()));
    }
    return std::move(*record);
}

Result<Listing, RunNotesError> read_work_list(HiNotesDriver& driver, ProcessingLedger& ledger,
                                              const StopSignal& stop) {
    auto known = known_note_ids(ledger);
    if (!known) {
        return err(RunNotesError::ledger(known.error()));
    }
    auto listed = driver.list_notes(*known, stop);
    // A stop is no failure here: the block below is skipped, `list_empty` stays false, and the
    // work list comes from the ledger alone.
    if (!listed && listed.error().kind != AutomationError::Kind::Stopped) {
        return err(list_failed(driver, ledger, std::move(listed).error()));
    }
    Listing listing;
    if (listed) {
        // Rows that did not open are rows too, so both parts must be empty. This has to be worked
        // out before `unopened` is moved away.
        listing.list_empty = listed->notes.empty() && listed->unopened.empty();
        listing.unopened = std::move(listed->unopened);
        // The keys are views into the labels of `listed->notes`, which must stay in place until
        // both loops are done; the notes are moved out only afterwards.
        std::unordered_map<std::string_view, std::size_t> rows_per_label;
        for (const ListedNote& note : listed->notes) {
            ++rows_per_label[note.label];
        }
        for (const ListedNote& note : listed->notes) {
            // A label on two rows cannot tell which note it means, so it enters neither
            // `shown_once` nor `answered_by_ledger`; both notes still reach the work list.
            if (rows_per_label[note.label] != 1) {
                continue;
            }
            listing.shown_once.emplace(note.label, note.note_id);
            if (const auto found = known->find(note.label);
                found != known->end() && found->second == note.note_id) {
                listing.answered_by_ledger.insert(note.label);
            }
        }
    }
    auto work_list =
        build_work_list(listed ? std::move(listed->notes) : std::vector<ListedNote>{}, ledger);
    if (!work_list) {
        return err(RunNotesError::ledger(work_list.error()));
    }
    listing.work_list = std::move(*work_list);
    return listing;
}

DriverResult<std::optional<std::string>> note_id_listed_now(HiNotesDriver& driver,
                                                            const KnownNoteIds& shown_once,
                                                            const std::string& label,
                                                            const StopSignal& stop) {
    // The label itself is left out of the ids handed over, so that its answer comes from the row
    // as it is now and not from the earlier listing.
    KnownNoteIds others = shown_once;
    others.erase(label);
    auto listed = driver.list_notes(others, stop);
    if (!listed) {
        return err(std::move(listed).error());
    }
    std::optional<std::string> note_id;
    std::size_t rows = 0;
    for (ListedNote& note : listed->notes) {
        if (note.label == label) {
            note_id = std::move(note.note_id);
            ++rows;
        }
    }
    // With two matching rows `note_id` holds the last one's id, yet the count of 2 turns the
    // answer into none, just as 0 does.
    return rows == 1 ? note_id : std::nullopt;
}

bool is_done_for_hinotes(const NoteRecord& record) {
    switch (record.state) {
        case NoteState::Exported:
        case NoteState::Resummarizing:
        case NoteState::Completed:
            return true;
        // A retry is judged by the step it returns to: only a failed re-summary has its HiNotes
        // part behind it.
        case NoteState::RetryPending:
            return record.retry_from == NoteState::Resummarizing;
        default:
            return false;
    }
}

// Only the shape is checked, not the calendar: "20250101-090000 rec.hda" gives "20250101-090000",
// and "99999999-999999" would pass as well. The key is a view into `label` and must not outlive
// it.
std::optional<std::string_view> note_label_datetime_key(std::string_view label) {
    if (label.size() < kDatetimeKeyLength) {
        return std::nullopt;
    }
    const std::string_view key = label.substr(0, kDatetimeKeyLength);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const bool fits = i == 8 ? key[i] == '-' : is_ascii_digit(key[i]);
        if (!fits) {
            return std::nullopt;
        }
    }
    return key;
}

LedgerResult<KnownNoteIds> known_note_ids(ProcessingLedger& ledger) {
    auto records = ledger.list_note_records();
    if (!records) {
        return err(std::move(records).error());
    }
    KnownNoteIds known;
    // HiNotes lists a note by its title once its summary is synchronised: a file name whose note
    // is done is a recording uploaded again, or a note not synchronised yet. Its row tells which.
    std::unordered_set<std::string> unanswerable;
    // A note stopped for good may have been deleted and its recording uploaded again: the row
    // tells which note its label stands for now.
    for (NoteRecord& record : *records) {
        // emplace comes first so that it runs for each row; it fails when an earlier row has the
        // same label.
        if (!known.emplace(record.original_file_name, record.note_id).second ||
            is_done_for_hinotes(record) || record.state == NoteState::Stopped) {
            unanswerable.insert(std::move(record.original_file_name));
        }
    }
    // Erased only after the loop: dropping a label at its second row would let a third row with
    // that label enter again.
    for (const std::string& label : unanswerable) {
        known.erase(label);
    }
    return known;
}

LedgerResult<std::vector<ListedNote>> build_work_list(std::vector<ListedNote> listed,
                                                      ProcessingLedger& ledger) {
    // The set owns its strings, so it stays valid while `listed` grows below.
    std::unordered_set<std::string> listed_ids;
    for (const ListedNote& note : listed) {
        listed_ids.insert(note.note_id);
    }
    auto records = ledger.list_note_records();
    if (!records) {
        return err(std::move(records).error());
    }
    for (NoteRecord& record : *records) {
        // Only the ledger's additions are filtered; listed notes stay in the list even when they
        // are done.
        if (!listed_ids.contains(record.note_id) && needs_hinotes_work(record)) {
            listed.push_back({std::move(record.note_id), std::move(record.original_file_name)});
        }
    }
    return listed;
}

void order_work_list(std::vector<ListedNote>& work_list) {
    std::stable_sort(work_list.begin(), work_list.end(),
                     [](const ListedNote& a, const ListedNote& b) {
                         const auto key_a = note_label_datetime_key(a.label);
                         const auto key_b = note_label_datetime_key(b.label);
                         // Keys have a fixed width and digits in the same places, so comparing
                         // them as text orders them by time: "20250102-090000" comes before
                         // "20250103-080000".
                         if (key_a && key_b) {
                             return *key_a < *key_b;
                         }
                         // Two keyless entries compare as equal, which keeps them in their
                         // incoming order.
                         return key_a.has_value() && !key_b.has_value();
                     });
}

LedgerResult<std::uint32_t> count_unprocessed(std::span<const ListedNote> entries,
                                              ProcessingLedger& ledger) {
    std::uint32_t count = 0;
    for (const ListedNote& entry : entries) {
        auto record = ledger.get_note_record(entry.note_id);
        if (!record) {
            return err(std::move(record).error());
        }
        // An entry without a row, one completed and one stopped together count 1.
        if (!record->has_value() || needs_hinotes_work(**record)) {
            ++count;
        }
    }
    return count;
}

}  // namespace vellumtrack::core

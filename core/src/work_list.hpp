// The notes a HiNotes run works on: what HiNotes lists, what the ledger still owes, and the order
// they are taken in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"

namespace vellumtrack::core {

// Exported, resummarizing, completed, or waiting to retry its re-summary.
bool is_done_for_hinotes(const NoteRecord& record);

// Neither done for HiNotes nor stopped for good.
bool needs_hinotes_work(const NoteRecord& record);

// The recorder's "YYYYMMDD-HHMMSS" at the start of a label, when it is there.
std::optional<std::string_view> note_label_datetime_key(std::string_view label);

// Each label that exactly one ledger row carries, with that row's note id.
LedgerResult<KnownNoteIds> known_note_ids(ProcessingLedger& ledger);

// The listed notes in list order, then the ledger's notes that HiNotes no longer lists but
// that still need HiNotes work (newest change first).
LedgerResult<std::vector<ListedNote>> build_work_list(std::vector<ListedNote> listed,
                                                      ProcessingLedger& ledger);

// Oldest date-time key first, keyless entries last; a stable sort.
void order_work_list(std::vector<ListedNote>& work_list);

// How many of the entries a later run would still work on (no ledger row counts).
LedgerResult<std::uint32_t> count_unprocessed(std::span<const ListedNote> entries,
                                              ProcessingLedger& ledger);

// HiNotes' pages do not load, for the reason `problem` gives.
AutomationError site_unreachable(std::string problem);

// The row of a note that was registered a moment ago; the lock on the ledger keeps it there.
LedgerResult<NoteRecord> registered_note(ProcessingLedger& ledger, const std::string& note_id);

// Enters a note seen for the first time as detected and answers its row.
Result<NoteRecord, RunNotesError> register_note(ProcessingLedger& ledger, const ListedNote& entry,
                                                std::int64_t now_ms);

struct Listing {
    // The notes HiNotes lists plus the unfinished ones it no longer does, not yet ordered.
    std::vector<ListedNote> work_list;
    // Each label the list shows once, with the note id it stands for.
    KnownNoteIds shown_once;
    // Those of them whose id the ledger gave without the row being opened.
    std::unordered_set<std::string> answered_by_ledger;
    // Labels of the rows whose note did not open: left to the next run.
    std::vector<std::string> unopened;
    // HiNotes listed no row at all.
    bool list_empty = false;
};

// After a stop heard while listing, only the ledger's own notes: the stop, which never resets
// itself, then ends the run before its first note.
Result<Listing, RunNotesError> read_work_list(HiNotesDriver& driver, ProcessingLedger& ledger,
                                              const StopSignal& stop);

// The note id the list shows for `label` now, when it shows that label once: the list is read
// again, and only that label's row is opened.
DriverResult<std::optional<std::string>> note_id_listed_now(HiNotesDriver& driver,
                                                            const KnownNoteIds& shown_once,
                                                            const std::string& label,
                                                            const StopSignal& stop);

}  // namespace vellumtrack::core

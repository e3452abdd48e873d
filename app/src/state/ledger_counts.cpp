#include "ledger_counts.hpp"

#include <utility>
#include <vector>

#include "note_run.hpp"

namespace vellumtrack::app {

core::LedgerResult<std::uint32_t> count_hinotes_unfinished(core::ProcessingLedger& ledger) {
    auto records = ledger.list_note_records();
    if (!records) {
        return core::err(std::move(records).error());
    }
    std::vector<core::ListedNote> notes;
    notes.reserve(records->size());
    for (const core::NoteRecord& record : *records) {
        notes.push_back({record.note_id, record.original_file_name});
    }
    return core::count_unprocessed(notes, ledger);
}

}  // namespace vellumtrack::app

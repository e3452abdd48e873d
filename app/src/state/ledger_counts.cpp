#include "ledger_counts.hpp"

#include <algorithm>
#include <utility>

#include "work_list.hpp"

namespace vellumtrack::app {

core::LedgerResult<std::uint32_t> count_hinotes_unfinished(core::ProcessingLedger& ledger) {
    auto records = ledger.list_note_records();
    if (!records) {
        return core::err(std::move(records).error());
    }
    // Every row is in hand already: no need to read each one again.
    return static_cast<std::uint32_t>(
        std::count_if(records->begin(), records->end(), core::needs_hinotes_work));
}

}  // namespace vellumtrack::app

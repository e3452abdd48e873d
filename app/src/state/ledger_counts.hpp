// The counts the screens show of the ledger as it stands, whatever the last look at HiNotes saw.
#pragma once

#include <cstdint>

#include "processing_ledger.hpp"

namespace vellumtrack::app {

// The notes a HiNotes run would still work on: every row not done with HiNotes and not stopped
// for good, from this run's notes to older ones the note list no longer shows.
core::LedgerResult<std::uint32_t> count_hinotes_unfinished(core::ProcessingLedger& ledger);

}  // namespace vellumtrack::app

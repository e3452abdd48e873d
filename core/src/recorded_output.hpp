// Writing a note's output file so that the ledger always knows it. The content and the chosen
// name are recorded before the file is moved into place, and the written path is recorded with
// the note's state change in one transaction. A run that ends anywhere in between (a crash, a
// kill, a failed write) leaves the content in the ledger: the next run adopts a complete file
// under the recorded name, or writes the content again, and never asks for it again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_io.hpp"
#include "processing_ledger.hpp"
#include "result.hpp"

namespace vellumtrack::core {

// Where an output goes.
struct OutputPlace {
    // The file an earlier run recorded for the note: it is replaced in place.
    std::optional<std::filesystem::path> recorded;
    // Otherwise a new file in `folder` named by `stem`, numbered when the name is taken.
    std::filesystem::path folder;
    std::string stem;
    std::string extension;  // without the dot
};

// What ends a write: the file system (nothing new is in place) or the ledger (the file may be in
// place; the next run adopts it).
using OutputError = std::variant<IoError, LedgerError>;

// The content that an earlier run had ready for the note's output file with this extension.
LedgerResult<std::optional<std::string>> recorded_output_content(ProcessingLedger& ledger,
                                                                 std::string_view note_id,
                                                                 std::string_view extension);

// Writes `content` for the note, or adopts the complete file an earlier run left under the
// recorded name. `finish` records the path and moves the note on; it runs inside the transaction
// that forgets the recorded content. Answers the path of the file now in place.
Result<std::filesystem::path, OutputError> write_recorded_output(
    ProcessingLedger& ledger, std::string_view note_id, const OutputPlace& place,
    std::string_view content,
    const std::function<LedgerStatus(const std::filesystem::path& written)>& finish);

}  // namespace vellumtrack::core

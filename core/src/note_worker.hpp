// One note of a HiNotes run carried from the state it was found in to exported: its page opened,
// its summary generated, its text exported and written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_io.hpp"
#include "pipeline_interfaces.hpp"
#include "processing_ledger.hpp"
#include "recorded_output.hpp"
#include "result.hpp"
#include "run_judge.hpp"
#include "settings.hpp"

namespace vellumtrack::core {

// Asked when a note whose id the ledger gave for its label fails: the id listed under that label
// now, if any.
using NoteIdListedNow = std::function<DriverResult<std::optional<std::string>>()>;

class NoteWorker {
  public:
    NoteWorker(HiNotesDriver& driver, ProcessingLedger& ledger, Clock& clock,
               const std::filesystem::path& output_root, const HiNotesSummaryConditions& conditions,
               std::string_view file_name_template, RunProgress& progress, RunJudge& judge)
        : driver_(driver),
          ledger_(ledger),
          clock_(clock),
          output_root_(output_root),
          conditions_(conditions),
          file_name_template_(file_name_template),
          progress_(progress),
          judge_(judge) {}

    // Carries one note from the state it was found in to exported. `listed_now`, when given,
    // tells after a failure whether HiNotes has another note under its label by now.
    LedgerResult<NoteWork> work(const ListedNote& note, NoteState state,
                                const NoteIdListedNow& listed_now = {});

  private:
    // A step of a note that the driver failed.
    struct DriverFailure {
        RunStep step;
        AutomationError error;
    };

    // What ends a note: a failed step is judged, a failed write of its file is the note's or the
    // folder's, a ledger failure ends the run.
    using StepError = std::variant<DriverFailure, IoError, LedgerError>;

    template <class T>
    using StepResult = Result<T, StepError>;

    // The file's failure: a folder that cannot take it would refuse every later note's file too,
    // and the run ends; a name it cannot take is this note's own.
    LedgerResult<NoteWork> record_write_failure(const std::string& note_id, const IoError& error);

    // Its failure was no fault of the note, and no later run could open it.
    LedgerResult<NoteWork> record_vanished(const ListedNote& note, std::string listed_id);

    // Answers the folder that received the text file.
    StepResult<std::string> carry(const ListedNote& note, NoteState state);

    LedgerStatus advance(const ListedNote& note, NoteState target);

    StepResult<std::string> generate_and_export(const ListedNote& note);

    // A text that an earlier run exported but could not see written is not exported again.
    StepResult<std::string> export_and_write(const ListedNote& note);

    // `file_stem`: the stem of a fresh export's file, absent for a text recorded before.
    StepResult<std::string> write_text(const ListedNote& note, std::string text,
                                       std::optional<std::string_view> file_stem);

    // The downloaded file's stem wins over the title HiNotes showed during generation.
    LedgerResult<std::string> choose_title(const ListedNote& note, const NoteRecord& record,
                                           std::string_view file_stem);

    // A file an earlier run wrote is replaced in place; otherwise a new one is named.
    OutputPlace place_of_text(const ListedNote& note, const NoteRecord& record,
                              const std::string& title);

    HiNotesDriver& driver_;
    ProcessingLedger& ledger_;
    Clock& clock_;
    const std::filesystem::path& output_root_;
    const HiNotesSummaryConditions& conditions_;
    std::string_view file_name_template_;
    RunProgress& progress_;
    RunJudge& judge_;
};

}  // namespace vellumtrack::core

// The HiNotes page's protocol as the native side knows it, declared once: every operation of the
// page contract (app/scripts/hinotes-contract.js) with its name, its arguments and its answer, and
// the phases the contract tells pages apart by. The driver, the run and the test double name
// operations and phases only through here; a test holds both lists to the contract's own.
//
// Arguments and answers are plain structs whose members() pair each JSON member with its field, so
// that reading and writing are one generic walk (json_walk.hpp, which the commands share). A page's
// answer that is not what its operation declares reads as a fault naming the member, which the
// driver reports as a UI mismatch.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_walk.hpp"
#include "result.hpp"

namespace vellumtrack::app::hinotes_protocol {

using Json = json_walk::Json;

// ---- phases ------------------------------------------------------------------------------------

// Which page the window shows, as the contract's detectPhase tells it.
enum class Phase {
    Login,
    Home,
    NoteList,
    NoteUnsummarized,
    NoteGenerating,
    NoteSummarized,
    NoteUiMismatch,  // a note's page that reads as none of its states
    ExportDialog,
    Unknown,
};

struct PhaseText {
    Phase phase;
    std::string_view text;
};

inline constexpr std::array<PhaseText, 9> kPhaseTexts = {{
    {Phase::Login, "login"},
    {Phase::Home, "home"},
    {Phase::NoteList, "note-list"},
    {Phase::NoteUnsummarized, "note-unsummarized"},
    {Phase::NoteGenerating, "note-generating"},
    {Phase::NoteSummarized, "note-summarized"},
    {Phase::NoteUiMismatch, "note-ui-mismatch"},
    {Phase::ExportDialog, "export-dialog"},
    {Phase::Unknown, "unknown"},
}};

std::string_view phase_text(Phase phase);
// None for a text the contract never answers.
std::optional<Phase> phase_named(std::string_view text);
// The phases of a note's page, the unreadable one included.
bool is_note_phase(Phase phase);

// ---- reading and writing the page's JSON: the shared walk, and the phases' texts ------------

using json_walk::Fault;
using json_walk::from_page;
using json_walk::Keyed;
using json_walk::Member;
using json_walk::NoArgs;
using json_walk::Nothing;
using json_walk::ReadFault;
using json_walk::to_page;
using json_walk::under;
using json_walk::wrong_type;

Fault from_page(const Json& json, Phase& out);
Json to_page(Phase value);

// ---- arguments and answers ------------------------------------------------------------------

struct AddressArgs {
    std::string address;
    static constexpr auto members() { return std::tuple{Member{"address", &AddressArgs::address}}; }
};

struct WatchSiteArgs {
    std::string address;
    std::int64_t limit_ms = 0;  // an ask not answered by then is given up
    static constexpr auto members() {
        return std::tuple{Member{"address", &WatchSiteArgs::address},
                          Member{"limitMs", &WatchSiteArgs::limit_ms}};
    }
};

struct KeepAtEndArgs {
    std::int64_t keep_at_end_ms = 0;
    static constexpr auto members() {
        return std::tuple{Member{"keepAtEndMs", &KeepAtEndArgs::keep_at_end_ms}};
    }
};

struct RowArgs {
    std::string label;
    // Which of the rows that share the label, in list order; none when only one has it.
    std::optional<std::size_t> position;
    static constexpr auto members() {
        return std::tuple{Member{"label", &RowArgs::label}, Member{"position", &RowArgs::position}};
    }
};

struct DateTimeArgs {
    std::string date_time;  // "YYYY/MM/DD HH:MM" as the list shows it
    static constexpr auto members() {
        return std::tuple{Member{"dateTime", &DateTimeArgs::date_time}};
    }
};

struct TemplateArgs {
    std::string template_name;
    static constexpr auto members() {
        return std::tuple{Member{"template", &TemplateArgs::template_name}};
    }
};

struct LanguageArgs {
    std::string language;
    static constexpr auto members() {
        return std::tuple{Member{"language", &LanguageArgs::language}};
    }
};

struct ModelArgs {
    std::string model;
    static constexpr auto members() { return std::tuple{Member{"model", &ModelArgs::model}}; }
};

struct CheckboxArgs {
    std::string label;  // one of the export dialog's content check boxes
    static constexpr auto members() { return std::tuple{Member{"label", &CheckboxArgs::label}}; }
};

struct PhaseAnswer {
    Phase phase = Phase::Unknown;
    static constexpr auto members() { return std::tuple{Member{"phase", &PhaseAnswer::phase}}; }
};

struct NoteListShownAnswer {
    Phase phase = Phase::Unknown;
    // "rows", "empty" or "sign-in": what of HiNotes itself the page shows; none for nothing.
    std::optional<std::string> shown;
    static constexpr auto members() {
        return std::tuple{Member{"phase", &NoteListShownAnswer::phase},
                          Member{"shown", &NoteListShownAnswer::shown}};
    }
};

// What a wait on a note's page reads: the note id tells the page it asked for from the one that
// was still showing.
struct NoteDetailAnswer {
    Phase phase = Phase::Unknown;
    std::optional<std::string> note_id;
    std::optional<std::string> title;
    static constexpr auto members() {
        return std::tuple{Member{"phase", &NoteDetailAnswer::phase},
                          Member{"noteId", &NoteDetailAnswer::note_id},
                          Member{"title", &NoteDetailAnswer::title}};
    }
};

struct GenerationAnswer {
    Phase phase = Phase::Unknown;
    std::optional<std::string> note_id;
    bool complete = false;
    std::optional<std::string> title;
    static constexpr auto members() {
        return std::tuple{Member{"phase", &GenerationAnswer::phase},
                          Member{"noteId", &GenerationAnswer::note_id},
                          Member{"complete", &GenerationAnswer::complete},
                          Member{"title", &GenerationAnswer::title}};
    }
};

// What the page's previous ask of the site heard: a status, or the fetch's error.
struct SiteHeard {
    std::optional<std::int64_t> status;
    std::optional<std::string> error;
    static constexpr auto members() {
        return std::tuple{Member{"status", &SiteHeard::status}, Member{"error", &SiteHeard::error}};
    }
};

struct WatchSiteAnswer {
    std::optional<SiteHeard> heard;  // none: no ask has ended since the last call
    static constexpr auto members() { return std::tuple{Member{"heard", &WatchSiteAnswer::heard}}; }
};

struct ListAtEndAnswer {
    std::vector<std::string> labels;
    bool scrolled = false;     // false: no scrolling list, every row is drawn
    bool at_bottom = false;    // the list was at its end already
    std::int64_t entries = 0;  // the notes drawn, rows or not
    Phase phase = Phase::Unknown;
    static constexpr auto members() {
        return std::tuple{Member{"labels", &ListAtEndAnswer::labels},
                          Member{"scrolled", &ListAtEndAnswer::scrolled},
                          Member{"atBottom", &ListAtEndAnswer::at_bottom},
                          Member{"entries", &ListAtEndAnswer::entries},
                          Member{"phase", &ListAtEndAnswer::phase}};
    }
};

struct RowByDateTimeAnswer {
    bool clicked = false;
    std::int64_t rows = 0;
    bool scrolled = false;
    bool at_bottom = false;
    static constexpr auto members() {
        return std::tuple{Member{"clicked", &RowByDateTimeAnswer::clicked},
                          Member{"rows", &RowByDateTimeAnswer::rows},
                          Member{"scrolled", &RowByDateTimeAnswer::scrolled},
                          Member{"atBottom", &RowByDateTimeAnswer::at_bottom}};
    }
};

struct TemplateLabelsAnswer {
    std::vector<std::string> labels;
    static constexpr auto members() {
        return std::tuple{Member{"labels", &TemplateLabelsAnswer::labels}};
    }
};

struct CheckboxState {
    bool checked = false;
    bool disabled = false;
    static constexpr auto members() {
        return std::tuple{Member{"checked", &CheckboxState::checked},
                          Member{"disabled", &CheckboxState::disabled}};
    }
};

// ---- the operations ---------------------------------------------------------------------------

template <json_walk::DeclaredName Name, class A, class R>
struct Operation {
    static constexpr std::string_view name{Name.chars, sizeof(Name.chars) - 1};
    using Args = A;
    using Answer = R;
};

using Ready = Operation<"ready", NoArgs, bool>;
using ReadPhase = Operation<"readPhase", NoArgs, PhaseAnswer>;
using ReadNoteListShown = Operation<"readNoteListShown", NoArgs, NoteListShownAnswer>;
// Why the note's page reads as none of its states; none when it reads as one.
using ReadSummaryStateReason =
    Operation<"readSummaryStateReason", NoArgs, std::optional<std::string>>;
using ProbeNoteDetail = Operation<"probeNoteDetail", NoArgs, NoteDetailAnswer>;
using ProbeGenerationComplete = Operation<"probeGenerationComplete", NoArgs, GenerationAnswer>;
// False when the page is at that address already.
using NavigateTo = Operation<"navigateTo", AddressArgs, bool>;
using WatchSite = Operation<"watchSite", WatchSiteArgs, WatchSiteAnswer>;
using ReadNoteListLabels = Operation<"readNoteListLabels", NoArgs, std::vector<std::string>>;
using ReadNoteListAndKeepAtEnd =
    Operation<"readNoteListAndKeepAtEnd", KeepAtEndArgs, ListAtEndAnswer>;
using ClickNoteListRow = Operation<"clickNoteListRow", RowArgs, Nothing>;
using ClickNoteListRowByDateTimeOrScroll =
    Operation<"clickNoteListRowByDateTimeOrScroll", DateTimeArgs, RowByDateTimeAnswer>;
using ReadTemplateLabels = Operation<"readTemplateLabels", NoArgs, TemplateLabelsAnswer>;
using ClickTemplateChoice = Operation<"clickTemplateChoice", TemplateArgs, Nothing>;
using OpenLanguageChoice = Operation<"openLanguageChoice", NoArgs, Nothing>;
using ChooseLanguage = Operation<"chooseLanguage", LanguageArgs, Nothing>;
using OpenModelChoice = Operation<"openModelChoice", NoArgs, Nothing>;
using ChooseModel = Operation<"chooseModel", ModelArgs, Nothing>;
using ClickGenerateButton = Operation<"clickGenerateButton", NoArgs, Nothing>;
using ClickMoreMenuButton = Operation<"clickMoreMenuButton", NoArgs, Nothing>;
using ClickExportMenuItem = Operation<"clickExportMenuItem", NoArgs, Nothing>;
using IsSummaryCheckboxDisabled = Operation<"isSummaryCheckboxDisabled", NoArgs, bool>;
using ClickExportCancelButton = Operation<"clickExportCancelButton", NoArgs, Nothing>;
using ReadExportLabelsToClick =
    Operation<"readExportLabelsToClick", NoArgs, std::vector<std::string>>;
using ClickExportCheckboxLabel = Operation<"clickExportCheckboxLabel", CheckboxArgs, Nothing>;
using ClickExportCheckboxInput = Operation<"clickExportCheckboxInput", CheckboxArgs, Nothing>;
using ReadExportCheckboxStates =
    Operation<"readExportCheckboxStates", NoArgs, Keyed<CheckboxState>>;
// Whether it clicked: false when TXT was chosen already.
using ClickTxtRadioIfNeeded = Operation<"clickTxtRadioIfNeeded", NoArgs, bool>;
using ClickExportConfirmButton = Operation<"clickExportConfirmButton", NoArgs, Nothing>;

// Every operation, in the contract's order.
using Operations =
    std::tuple<Ready, ReadPhase, ReadNoteListShown, ReadSummaryStateReason, ProbeNoteDetail,
               ProbeGenerationComplete, NavigateTo, WatchSite, ReadNoteListLabels,
               ReadNoteListAndKeepAtEnd, ClickNoteListRow, ClickNoteListRowByDateTimeOrScroll,
               ReadTemplateLabels, ClickTemplateChoice, OpenLanguageChoice, ChooseLanguage,
               OpenModelChoice, ChooseModel, ClickGenerateButton, ClickMoreMenuButton,
               ClickExportMenuItem, IsSummaryCheckboxDisabled, ClickExportCancelButton,
               ReadExportLabelsToClick, ClickExportCheckboxLabel, ClickExportCheckboxInput,
               ReadExportCheckboxStates, ClickTxtRadioIfNeeded, ClickExportConfirmButton>;

inline constexpr auto kOperationNames = std::apply(
    [](auto... operation) {
        return std::array<std::string_view, sizeof...(operation)>{decltype(operation)::name...};
    },
    Operations{});

// The answer of `Op` read from the page's JSON.
template <class Op>
core::Result<typename Op::Answer, ReadFault> read_answer(const Json& json) {
    typename Op::Answer answer{};
    if (Fault fault = from_page(json, answer)) {
        return core::err(std::move(*fault));
    }
    return answer;
}

}  // namespace vellumtrack::app::hinotes_protocol

/*
 * Maps phases to the page's texts and back through the one table kPhaseTexts, so what to_page
 * writes, from_page reads back as the same phase.
 */
#include "hinotes_protocol.hpp"

#include "text.hpp"

namespace vellumtrack::app::hinotes_protocol {

std::string_view phase_text(Phase phase) {
    for (const PhaseText& entry : kPhaseTexts) {
        if (entry.phase == phase) {
            return entry.text;
        }
    }
    // The recursion ends because the table has an entry for Unknown; without that entry it would
    // never return.
    return phase_text(Phase::Unknown);
}

std::optional<Phase> phase_named(std::string_view text) {
    for (const PhaseText& entry : kPhaseTexts) {
        if (entry.text == text) {
            return entry.phase;
        }
    }
    return std::nullopt;
}

bool is_note_phase(Phase phase) {
    // With no default case, a compiler that checks enum switches can report a phase missing here.
    switch (phase) {
        case Phase::NoteUnsummarized:
        case Phase::NoteGenerating:
        case Phase::NoteSummarized:
        case Phase::NoteUiMismatch:
            return true;
        case Phase::Login:
        case Phase::Home:
        case Phase::NoteList:
        case Phase::ExportDialog:
        case Phase::Unknown:
            break;
    }
    return false;
}

Fault from_page(const Json& json, Phase& out) {
    if (!json.is_string()) {
        return wrong_type("string", json);
    }
    const auto phase = phase_named(json.get_ref<const std::string&>());
    if (!phase) {
        // The replace handler keeps invalid UTF-8 in the page's text from making dump throw. The
        // caller's phase stays unchanged.
        return ReadFault{
            {},
            "unknown phase " + Json(core::excerpt(json.get_ref<const std::string&>()))
                                   .dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    out = *phase;
    return std::nullopt;
}

Json to_page(Phase value) {
    return std::string(phase_text(value));
}

}  // namespace vellumtrack::app::hinotes_protocol

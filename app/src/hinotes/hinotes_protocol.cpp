#include "hinotes_protocol.hpp"

#include <limits>

#include "text.hpp"

namespace vellumtrack::app::hinotes_protocol {

std::string_view phase_text(Phase phase) {
    for (const PhaseText& entry : kPhaseTexts) {
        if (entry.phase == phase) {
            return entry.text;
        }
    }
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

std::string ReadFault::text() const {
    return member.empty() ? what : member + ": " + what;
}

// In the words of the JSON library's own message, which the driver's texts have always quoted.
ReadFault wrong_type(std::string_view expected, const Json& json) {
    return ReadFault{{}, "type must be " + std::string(expected) + ", but is " + json.type_name()};
}

ReadFault under(std::string_view key, ReadFault fault) {
    // A keyed answer's keys are the page's text.
    const std::string quoted = core::excerpt(key);
    fault.member = fault.member.empty() ? quoted : quoted + "." + fault.member;
    return fault;
}

Fault from_page(const Json& json, bool& out) {
    if (!json.is_boolean()) {
        return wrong_type("boolean", json);
    }
    out = json.get<bool>();
    return std::nullopt;
}

Fault from_page(const Json& json, std::string& out) {
    if (!json.is_string()) {
        return wrong_type("string", json);
    }
    out = json.get<std::string>();
    return std::nullopt;
}

Fault from_page(const Json& json, std::int64_t& out) {
    if (json.is_number_unsigned()) {
        if (json.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong_type("integer", json);
        }
        out = static_cast<std::int64_t>(json.get<std::uint64_t>());
        return std::nullopt;
    }
    if (!json.is_number_integer()) {
        return wrong_type("integer", json);
    }
    out = json.get<std::int64_t>();
    return std::nullopt;
}

Fault from_page(const Json& json, std::size_t& out) {
    if (!json.is_number_unsigned()) {
        return wrong_type("unsigned integer", json);
    }
    out = json.get<std::size_t>();
    return std::nullopt;
}

Fault from_page(const Json& json, Phase& out) {
    if (!json.is_string()) {
        return wrong_type("string", json);
    }
    const auto phase = phase_named(json.get_ref<const std::string&>());
    if (!phase) {
        return ReadFault{
            {},
            "unknown phase " + Json(core::excerpt(json.get_ref<const std::string&>()))
                                   .dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    out = *phase;
    return std::nullopt;
}

Fault from_page(const Json& json, Nothing& /*out*/) {
    if (!json.is_null()) {
        return wrong_type("null", json);
    }
    return std::nullopt;
}

Json to_page(bool value) {
    return value;
}

Json to_page(const std::string& value) {
    return value;
}

Json to_page(std::int64_t value) {
    return value;
}

Json to_page(std::size_t value) {
    return value;
}

Json to_page(Phase value) {
    return std::string(phase_text(value));
}

Json to_page(Nothing /*value*/) {
    return nullptr;
}

}  // namespace vellumtrack::app::hinotes_protocol

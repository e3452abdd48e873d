/*
 * Builds the UpdateState records that the service stores and announces, and turns them into JSON
 * and fixed words. The builders start from phase_only, so fields of an earlier phase do not linger
 * in a new record. Nothing here keeps state or locks: each function works only on its arguments,
 * and the running byte count is handed back in by the caller for each chunk.
 */
#include "update_state.hpp"

#include <array>
#include <limits>
#include <utility>

#include "text.hpp"
#include "updater_error.hpp"

namespace vellumtrack::updater {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// In the order of the enumerations.
constexpr std::array<std::string_view, 7> kPhaseWords = {
    "idle", "checking", "upToDate", "available", "downloading", "ready", "failed"};
constexpr std::array<std::string_view, 5> kKindWords = {"notConfigured", "network", "server",
                                                        "signature", "unknown"};
constexpr std::array<std::string_view, 5> kKindNames = {"NotConfigured", "Network", "Server",
                                                        "Signature", "Unknown"};

// Compares against kMaxCount - b, which cannot wrap, whereas a + b could. With a five below the
// maximum and b = 10 the answer is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMaxCount - b ? kMaxCount : a + b;
}

std::uint64_t saturating_times_100(std::uint64_t a) {
    return a > kMaxCount / 100 ? kMaxCount : a * 100;
}

// Absent values become an explicit null, so the key stays in the object.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

UpdateState phase_only(UpdatePhase phase) {
    UpdateState state;
    state.phase = phase;
    return state;
}

UpdateState failed_state(UpdateErrorKind kind) {
    UpdateState state = phase_only(UpdatePhase::Failed);
    state.error = kind;
    return state;
}

// The enumerator's value is the table index, so a phase added or moved must change kPhaseWords
// likewise; at() throws for an index past the table.
std::string_view phase_word(UpdatePhase phase) {
    return kPhaseWords.at(static_cast<std::size_t>(phase));
}

std::string_view error_kind_word(UpdateErrorKind kind) {
    return kKindWords.at(static_cast<std::size_t>(kind));
}

std::string_view error_kind_display_name(UpdateErrorKind kind) {
    return kKindNames.at(static_cast<std::size_t>(kind));
}

// Groups the detailed codes into the few kinds a state can carry. The switch has no default, which
// lets compilers warn about an unhandled new code; the last return covers values outside the
// enumeration.
UpdateErrorKind update_error_kind(const UpdaterError& error) {
    switch (error.code) {
        case UpdaterErrorCode::NoEndpoint:
        case UpdaterErrorCode::InvalidEndpoint:
        case UpdaterErrorCode::InsecureEndpoint:
            return UpdateErrorKind::NotConfigured;
        case UpdaterErrorCode::InvalidVersion:
        case UpdaterErrorCode::InvalidManifest:
        case UpdaterErrorCode::PlatformMissing:
            return UpdateErrorKind::Server;
        case UpdaterErrorCode::Http:
        case UpdaterErrorCode::Download:
            return UpdateErrorKind::Network;
        case UpdaterErrorCode::BadSignature:
        case UpdaterErrorCode::InvalidBase64:
        case UpdaterErrorCode::SignatureNotText:
            return UpdateErrorKind::Signature;
        case UpdaterErrorCode::UnsupportedPlatform:
        case UpdaterErrorCode::InvalidPackage:
        case UpdaterErrorCode::Io:
        case UpdaterErrorCode::Restart:
        case UpdaterErrorCode::SystemManaged:
        case UpdaterErrorCode::FolderNotWritable:
            return UpdateErrorKind::Unknown;
    }
    return UpdateErrorKind::Unknown;
}

bool is_busy(UpdatePhase phase) {
    return phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading;
}

nlohmann::ordered_json update_state_json(const UpdateState& state) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["phase"] = phase_word(state.phase);
    json["version"] = or_null(state.version);
    json["downloadedBytes"] = or_null(state.downloaded_bytes);
    json["totalBytes"] = or_null(state.total_bytes);
    json["percent"] = or_null(state.percent);
    // Does not go through or_null, because the library would write the bare enumeration as a
    // number instead of its word.
    json["error"] = state.error ? nlohmann::ordered_json(error_kind_word(*state.error))
                                : nlohmann::ordered_json(nullptr);
    json["notes"] = or_null(state.notes);
    return json;
}

std::optional<std::string> trim_release_notes(const std::optional<std::string>& notes) {
    if (!notes) {
        return std::nullopt;
    }
    const auto trimmed = core::trim_unicode(*notes);
    // Notes of blanks alone count as absent, so the JSON shows null and not an empty text.
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

UpdateState build_available_state(UpdateState state, const std::optional<std::string>& notes) {
    state.notes = trim_release_notes(notes);
    return state;
}

UpdateState downloading_state(std::string version, std::uint64_t previous_bytes,
                              std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes) {
    UpdateState state = phase_only(UpdatePhase::Downloading);
    state.version = std::move(version);
    state.downloaded_bytes = saturating_add(previous_bytes, chunk_bytes);
    state.total_bytes = total_bytes;
    // A total of 0 leaves percent absent and avoids dividing by zero.
    if (total_bytes && *total_bytes > 0) {
        // Division rounds down: 999 of 1000 bytes give 99. Receiving 1200 of an announced 1000
        // gives 120, capped to 100. The cap comes before the narrowing cast, since 300 would
        // otherwise wrap to 44 in eight bits.
        const auto quotient = saturating_times_100(*state.downloaded_bytes) / *total_bytes;
        state.percent = static_cast<std::uint8_t>(quotient < 100 ? quotient : 100);
    }
    return state;
}

}  // namespace vellumtrack::updater

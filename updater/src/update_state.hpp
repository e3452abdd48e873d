// The shared record of where checking for, downloading and installing a release stand, and the
// rules that fill it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtrack::updater {

enum class UpdatePhase : std::uint8_t {
    Idle,
    Checking,
    UpToDate,
    Available,
    Downloading,
    Ready,  // part of the vocabulary only; nothing enters it
    Failed,
};

enum class UpdateErrorKind : std::uint8_t {
    NotConfigured,
    Network,
    Server,
    Signature,
    Unknown,
};

struct UpdateState {
    UpdatePhase phase = UpdatePhase::Idle;
    std::optional<std::string> version;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint8_t> percent;
    std::optional<UpdateErrorKind> error;
    std::optional<std::string> notes;

    bool operator==(const UpdateState&) const = default;
};

// A record in `phase` with every other field absent.
UpdateState phase_only(UpdatePhase phase);
// The failed record: its kind and nothing else.
UpdateState failed_state(UpdateErrorKind kind);

// "idle", "checking", "upToDate", ...
std::string_view phase_word(UpdatePhase phase);
// "notConfigured", "network", ...
std::string_view error_kind_word(UpdateErrorKind kind);
// The name the commands put into their messages: "NotConfigured", "Network", ...
std::string_view error_kind_display_name(UpdateErrorKind kind);

// Checking and downloading: a check or an apply step that finds one of them changes nothing.
bool is_busy(UpdatePhase phase);

// The seven keys in their fixed order, absent values as null.
nlohmann::ordered_json update_state_json(const UpdateState& state);

// Release notes without surrounding Unicode white space; none when nothing is left.
std::optional<std::string> trim_release_notes(const std::optional<std::string>& notes);

// `state` with its notes replaced by the trimmed release notes.
UpdateState build_available_state(UpdateState state, const std::optional<std::string>& notes);

// The downloading record after a chunk: the count grows by the chunk (saturating), the percent
// follows when a total above 0 is known, capped at 100.
UpdateState downloading_state(std::string version, std::uint64_t previous_bytes,
                              std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes);

}  // namespace vellumtrack::updater

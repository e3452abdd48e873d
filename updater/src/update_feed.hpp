// The release feed as the configuration names it: whether it is configured at all, the check for
// a newer release and the verified download of its package.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_manifest.hpp"
#include "result.hpp"
#include "semver.hpp"
#include "updater_error.hpp"

namespace vellumtrack::updater {

// When set and not empty, the one release manifest address in place of the configured ones
// (tests point it at a server on 127.0.0.1).
inline constexpr char kUpdateEndpointVariable[] = "VELLUMTRACK_UPDATE_ENDPOINT";

// Larger answers are refused before they exhaust the memory.
inline constexpr std::uint64_t kMaxManifestBytes = 1ULL << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 512ULL << 20;

// A text that starts with "__PLACEHOLDER_" and ends with "__" (the two may share an underscore).
bool is_placeholder_token(std::string_view text);

// `plugins`: the configuration's map from plugin name to its settings. True when "updater" holds
// a non-empty array of texts as `endpoints` and a non-empty text as `pubkey`, none of them a
// placeholder token.
bool is_update_configured(const nlohmann::json& plugins);

// What the self-update takes from the application configuration.
struct UpdaterConfig {
    bool configured = false;
    std::vector<std::string> endpoints;  // the texts among the configured ones, or the override
    std::string pubkey;                  // Base64 of a minisign public key file
    std::string current_version;         // the configuration's "version"
};

// From the whole configuration document ("version", "plugins"); a non-empty `endpoint_override`
// replaces the endpoints but does not make an unconfigured feed configured.
UpdaterConfig read_updater_config(const nlohmann::json& config, const char* endpoint_override);

// Called per received piece of the package with its length and the announced total length.
using ChunkSink =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total)>;

class UpdateFeed {
  public:
    // Refuses a feed without addresses, with an address that is no URL or travels in clear
    // (http is allowed to the loopback host only), an unknown platform or a bad own version.
    static core::Result<UpdateFeed, UpdaterError> open(const UpdaterConfig& config);

    // Asks the endpoints in turn until one answers a valid manifest; the last failure otherwise.
    // None when the release is not newer than the running program.
    core::Result<std::optional<Release>, UpdaterError> check() const;

    // The whole package, held in memory, after its signature verified with the configured key.
    // A package that fails the check is never answered.
    core::Result<std::string, UpdaterError> download_verified(const Release& release,
                                                              const ChunkSink& on_chunk) const;

  private:
    UpdateFeed() = default;

    std::vector<std::string> endpoints_;
    std::string pubkey_;
    std::string user_agent_;
    std::string platform_;
    SemanticVersion current_;
};

}  // namespace vellumtrack::updater

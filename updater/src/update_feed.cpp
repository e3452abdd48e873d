/*
 * Turns the application configuration into a release offer and then into package bytes whose
 * signature has verified. read_updater_config reduces the JSON document to plain settings, and
 * UpdateFeed::open validates them before a feed exists. check and download_verified are const and
 * work from the endpoints, key, platform and version that open stored. The Release that check
 * answers carries the address and signature download_verified needs. Both gather the body in
 * memory under a size limit and report failures as UpdaterError values.
 */
#include "update_feed.hpp"

#include <chrono>

#include "http_client.hpp"
#include "minisign.hpp"

namespace vellumtrack::updater {

namespace {

constexpr std::string_view kPlaceholderPrefix = "__PLACEHOLDER_";
constexpr std::chrono::milliseconds kManifestTimeout{30'000};
// 1,800,000 ms, half an hour, against 30 seconds for the small manifest.
constexpr std::chrono::milliseconds kPackageTimeout{30 * 60'000};

UpdaterError http_error(std::string message) {
    return UpdaterError{UpdaterErrorCode::Http, std::move(message)};
}

}  // namespace

bool is_placeholder_token(std::string_view text) {
    return text.size() > kPlaceholderPrefix.size() && text.starts_with(kPlaceholderPrefix) &&
           text.ends_with("__");
}

// Tests the type before each access, since get_ref throws on a value of another type. One
// placeholder or non-text among several endpoints makes the whole feed unconfigured.
// read_updater_config relies on this result for its unchecked reads.
bool is_update_configured(const nlohmann::json& plugins) {
    if (!plugins.is_object()) {
        return false;
    }
    const auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) {
        return false;
    }
    const auto endpoints = updater->find("endpoints");
    if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty()) {
        return false;
    }
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string() || is_placeholder_token(endpoint.get_ref<const std::string&>())) {
            return false;
        }
    }
    const auto pubkey = updater->find("pubkey");
    return pubkey != updater->end() && pubkey->is_string() &&
           !pubkey->get_ref<const std::string&>().empty() &&
           !is_placeholder_token(pubkey->get_ref<const std::string&>());
}

UpdaterConfig read_updater_config(const nlohmann::json& config, const char* endpoint_override) {
    UpdaterConfig out;
    if (!config.is_object()) {
        return out;
    }
    // Read before the plugins, so an unconfigured program still knows its own version.
    if (const auto version = config.find("version");
        version != config.end() && version->is_string()) {
        out.current_version = version->get<std::string>();
    }
    const auto plugins = config.find("plugins");
    if (plugins == config.end()) {
        return out;
    }
    out.configured = is_update_configured(*plugins);
    if (!out.configured) {
        return out;
    }
    // The at() and get() calls cannot throw here: is_update_configured has already confirmed these
    // keys and their types.
    const auto& updater = plugins->at("updater");
    for (const auto& endpoint : updater.at("endpoints")) {
        out.endpoints.push_back(endpoint.get<std::string>());
    }
    out.pubkey = updater.at("pubkey").get<std::string>();
    // Reached only for a configured feed, so the override swaps the addresses while the configured
    // public key stays in force.
    if (endpoint_override != nullptr && *endpoint_override != '\0') {
        out.endpoints = {endpoint_override};
    }
    return out;
}

core::Result<UpdateFeed, UpdaterError> UpdateFeed::open(const UpdaterConfig& config) {
    if (config.endpoints.empty()) {
        return core::err(UpdaterError{UpdaterErrorCode::NoEndpoint, "no update endpoint is set"});
    }
    // One bad address refuses the whole feed, even if the others are usable; check therefore never
    // meets an address that failed these tests.
    for (const auto& endpoint : config.endpoints) {
        const auto url = platform::parse_url(endpoint);
        if (!url) {
            return core::err(UpdaterError{UpdaterErrorCode::InvalidEndpoint,
                                          "the update endpoint is not a URL: " + endpoint});
        }
        if (!platform::is_private_transport(*url)) {
            return core::err(UpdaterError{UpdaterErrorCode::InsecureEndpoint,
                                          "the update endpoint does not use https: " + endpoint});
        }
    }
    const auto platform = current_platform_key();
    if (!platform) {
        return core::err(UpdaterError{UpdaterErrorCode::UnsupportedPlatform,
                                      "this platform has no release packages"});
    }
    const auto current = parse_semantic_version(config.current_version);
    if (!current) {
        return core::err(UpdaterError{
            UpdaterErrorCode::InvalidVersion,
            "the running version is not a semantic version: " + config.current_version});
    }
    UpdateFeed feed;
    feed.endpoints_ = config.endpoints;
    feed.pubkey_ = config.pubkey;
    feed.user_agent_ = "User-Agent: vellumtrack-updater/" + config.current_version;
    feed.platform_ = std::string(*platform);
    feed.current_ = *current;
    return feed;
}

// Each pass either returns or records its error and moves on, so a failing endpoint costs only its
// turn and the caller sees the error of the last one tried.
core::Result<std::optional<Release>, UpdaterError> UpdateFeed::check() const {
    std::optional<UpdaterError> last_error;
    for (const auto& endpoint : endpoints_) {
        platform::HttpRequest request;
        request.url = endpoint;
        request.headers = {"Accept: application/json", user_agent_};
        request.timeout = kManifestTimeout;
        request.follow_redirects = true;
        std::string body;
        bool too_large = false;
        request.on_body_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>) {
            // Tested before appending, so body never grows past 1,048,576 bytes. With 1,048,000
            // held, a chunk of 1,000 would make 1,049,000 and is refused.
            too_large = body.size() + chunk.size() > kMaxManifestBytes;
            if (!too_large) {
                body.append(chunk);
            }
            return !too_large;
        };
        const auto response = platform::send_http_request(request);
        // Looked at before the response, so a refused body is reported as too large whatever the
        // transfer itself reports.
        if (too_large) {
            last_error = UpdaterError{UpdaterErrorCode::InvalidManifest,
                                      "the release manifest is too large"};
            continue;
        }
        if (response.transfer_error) {
            last_error = http_error(*response.transfer_error);
            continue;
        }
        if (response.status < 200 || response.status > 299) {
            last_error = http_error("the update endpoint answered status " +
                                    std::to_string(response.status));
            continue;
        }
        auto release = parse_release_manifest(body, platform_);
        if (!release) {
            last_error = std::move(release).error();
            continue;
        }
        // Validated by the manifest reader.
        const auto offered = *parse_semantic_version(release->version);
        // The first valid manifest decides: an equal or older version ends the search without
        // asking later endpoints. A running 1.0.0 offered 1.0.0-beta gets none, because a
        // prerelease ranks below its release.
        if (compare_versions(offered, current_) > 0) {
            return std::optional<Release>(std::move(release).value());
        }
        return std::optional<Release>();
    }
    // The fallback applies only if the loop never ran, which open prevents by refusing an empty
    // endpoint list.
    return core::err(last_error.value_or(
        UpdaterError{UpdaterErrorCode::InvalidManifest, "no release manifest was obtained"}));
}

core::Result<std::string, UpdaterError> UpdateFeed::download_verified(
    const Release& release, const ChunkSink& on_chunk) const {
    platform::HttpRequest request;
    request.url = release.url;
    request.headers = {"Accept: application/octet-stream", user_agent_};
    request.timeout = kPackageTimeout;
    request.follow_redirects = true;
    std::string package;
    bool too_large = false;
    // The sink hears of a chunk only after it was accepted, and gets its length, not its bytes, so
    // no unverified content leaves this method.
    request.on_body_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        too_large = package.size() + chunk.size() > kMaxPackageBytes;
        if (too_large) {
            return false;
        }
        package.append(chunk);
        on_chunk(chunk.size(), total);
        return true;
    };
    const auto response = platform::send_http_request(request);
    if (too_large) {
        return core::err(
            UpdaterError{UpdaterErrorCode::Download, "the update package is too large"});
    }
    // Status 0 passes on to the transfer error test below. Any other status outside 200 to 299 is
    // reported by number, even when a transfer error is present too; 404 gives a Download error.
    if (response.status != 0 && (response.status < 200 || response.status > 299)) {
        return core::err(UpdaterError{
            UpdaterErrorCode::Download,
            "Download request failed with status: " + std::to_string(response.status)});
    }
    if (response.transfer_error) {
        return core::err(http_error(*response.transfer_error));
    }
    // Runs over the complete package, before any byte is returned. The signature comes from the
    // manifest but the key from the configuration, so a manifest cannot bring its own key.
    if (auto verified = verify_minisign(package, release.signature, pubkey_); !verified) {
        return core::err(std::move(verified).error());
    }
    return package;
}

}  // namespace vellumtrack::updater

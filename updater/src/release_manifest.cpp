/*
 * Turns a release manifest's JSON text into the release for one platform, or into an error for the
 * first thing found wrong. parse_release_manifest goes through the version, notes, date, platform
 * table, platform entry and package address in that order, and returns a release only when all
 * have passed. The signature is copied as text and not verified here. current_platform_key
 * supplies the platform name, settled when the program is built.
 */
#include "release_manifest.hpp"

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "semver.hpp"

namespace vellumtrack::updater {

namespace {

UpdaterError invalid(std::string message) {
    return UpdaterError{UpdaterErrorCode::InvalidManifest, std::move(message)};
}

}  // namespace

std::optional<std::string_view> current_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return std::nullopt;
#endif
}

core::Result<Release, UpdaterError> parse_release_manifest(std::string_view body,
                                                           std::string_view platform) {
    // With `false`, malformed text gives a discarded value instead of an exception.
    const auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return core::err(invalid("the release manifest is not a JSON object"));
    }
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) {
        return core::err(invalid("the release manifest has no version text"));
    }
    Release release;
    release.version = version->get<std::string>();
    // Only the form is tested and the parsed numbers are dropped; the release keeps the manifest's
    // own spelling.
    if (!parse_semantic_version(release.version)) {
        return core::err(
            UpdaterError{UpdaterErrorCode::InvalidVersion,
                         "the release version is not a semantic version: " + release.version});
    }
    // Missing and null notes both leave the field empty, while "" is kept as a present, empty
    // text.
    if (const auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
        if (!notes->is_string()) {
            return core::err(invalid("the release notes are not text"));
        }
        release.notes = notes->get<std::string>();
    }
    // The date's type is checked, but its content is neither read nor stored: "soon" would pass.
    if (const auto date = manifest.find("pub_date");
        date != manifest.end() && !date->is_null() && !date->is_string()) {
        return core::err(invalid("the publication date is not text"));
    }
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        return core::err(invalid("the release manifest has no platform table"));
    }
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) {
        return core::err(
            UpdaterError{UpdaterErrorCode::PlatformMissing,
                         "the release manifest has no package for " + std::string(platform)});
    }
    // On a JSON value that is not an object, find gives end(), so an entry that is a number or a
    // string ends in the error below instead of an exception.
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() ||
        !signature->is_string()) {
        return core::err(invalid("the platform entry needs a url and a signature text"));
    }
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    const auto address = platform::parse_url(release.url);
    // Tested in this order because the address can be read only when parsing gave one.
    if (!address || !platform::is_private_transport(*address)) {
        return core::err(invalid("the package address is not an https URL: " + release.url));
    }
    return release;
}

}  // namespace vellumtrack::updater

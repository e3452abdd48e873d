// The release manifest ("latest.json") that the release feed serves: the newest release and, per
// platform, where its package lies and the package's signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "updater_error.hpp"

namespace vellumtrack::updater {

struct Release {
    std::string version;  // as the manifest writes it
    std::optional<std::string> notes;
    std::string url;        // this platform's package
    std::string signature;  // Base64 of the package's minisign signature file
};

// The manifest's name for the platform this program was built for ("linux-x86_64",
// "linux-aarch64"); none for any other.
std::optional<std::string_view> current_platform_key();

// Reads the release and this platform's entry. The version must be a semantic version and the
// package address https (http on the loopback host only).
core::Result<Release, UpdaterError> parse_release_manifest(std::string_view body,
                                                           std::string_view platform);

}  // namespace vellumtrack::updater

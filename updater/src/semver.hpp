// Semantic versions (semver.org 2.0.0): reading and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtrack::updater {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // identifiers between "-" and "+"
    // Build metadata is read and dropped: it takes no part in precedence.
};

// None for text that is not exactly one semantic version (no "v" prefix, no blanks).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 < 1.0.1.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace vellumtrack::updater

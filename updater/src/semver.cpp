/*
 * Parses semantic versions and puts two of them in order. The parser takes the text apart from the
 * right: build metadata after the plus, pre-release identifiers after the dash, then the three
 * core numbers. Build metadata is checked but not kept, so it has no influence on the order.
 * compare_versions looks at the core numbers first and then at the pre-release lists, and its
 * comparison of numeric identifiers relies on the parser having refused leading zeros.
 */
#include "semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace vellumtrack::updater {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

bool has_leading_zero(std::string_view digits) {
    return digits.size() > 1 && digits.front() == '0';
}

// Keeps empty parts: "a..b" gives three, and an empty text gives one empty part. The callers'
// checks then refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::optional<std::uint64_t> read_number(std::string_view text) {
    // from_chars alone would accept "01"; "0" itself is allowed.
    if (!is_digits(text) || has_leading_zero(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond 64 bits, such as 18446744073709551616, is refused here and not wrapped
    // around.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger; they may exceed
// 64 bits, so they are never converted.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // "9" against "10" is decided by length, 1 below 2; compared as text, "10" would come
        // first.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        // A numeric identifier ranks below one with letters: "99" comes before "alpha".
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Compared by character code, so capitals come before small letters: "RC" is below "beta".
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // The plus is looked for before the dash because metadata may contain dashes: "1.0.0+a-b" has
    // no pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (const auto identifier : split_dots(text.substr(plus + 1))) {
            if (!is_identifier(identifier)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // The first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (const auto identifier : split_dots(text.substr(dash + 1))) {
            if (!is_identifier(identifier) ||
                (is_digits(identifier) && has_leading_zero(identifier))) {
                return std::nullopt;
            }
            version.prerelease.emplace_back(identifier);
        }
        text = text.substr(0, dash);
    }
    const auto core_parts = split_dots(text);
    if (core_parts.size() != 3) {
        return std::nullopt;
    }
    const auto major = read_number(core_parts[0]);
    const auto minor = read_number(core_parts[1]);
    const auto patch = read_number(core_parts[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    // Compared as numbers, so 1.10.0 ranks above 1.9.0.
    if (const auto order =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // A release ranks above its own pre-releases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // false orders before true, so the side that has a pre-release is the lesser; two plain
        // releases are equal.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const auto common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifiers(a.prerelease[i], b.prerelease[i]); order != 0) {
            return order;
        }
    }
    // When the shared identifiers are equal, the longer list wins: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace vellumtrack::updater

/*
 * Checks the version parser against accepted and refused texts, then the order of versions by
 * walking a rising list and comparing neighbours in both directions.
 */
#include "semver.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::updater {
namespace {

TEST(SemanticVersion, ReadsOnlyWellFormedVersions) {
    // The last entry is 2^64 - 1, the largest number that fits. Build metadata may have a leading
    // zero, as in build.01.
    for (const char* valid :
         {"0.0.0", "1.1.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
          "1.0.0-x-y-z.--", "1.0.0+build.01", "1.0.0-rc.1+sha.5", "18446744073709551615.0.0"}) {
        EXPECT_TRUE(parse_semantic_version(valid).has_value()) << valid;
    }
    // 2^64 must be refused rather than wrap round to 0. A numeric pre-release part such as 01 may
    // not start with a zero.
    for (const char* invalid : {"", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0",
                                "1.02.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b",
                                "1.0.0-ä", "18446744073709551616.0.0", "-1.0.0", "1.0.x"}) {
        EXPECT_FALSE(parse_semantic_version(invalid).has_value()) << invalid;
    }
}

TEST(SemanticVersion, PrecedenceFollowsTheStandard) {
    // beta.2 before beta.11 needs a comparison by number, since text order would reverse them.
    // Numbers rank below words, and a pre-release below its release.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                               "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
    // Twelve entries give eleven pairs. Each entry must parse, because the results are
    // dereferenced unchecked.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto lower = *parse_semantic_version(ascending[i]);
        const auto higher = *parse_semantic_version(ascending[i + 1]);
        EXPECT_TRUE(compare_versions(lower, higher) < 0)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_versions(higher, lower) > 0)
            << ascending[i + 1] << " > " << ascending[i];
    }
    // Numeric pre-release identifiers longer than 64 bits still compare by value.
    const auto huge_a = *parse_semantic_version("1.0.0-99999999999999999999");
    const auto huge_b = *parse_semantic_version("1.0.0-100000000000000000000");
    EXPECT_TRUE(compare_versions(huge_a, huge_b) < 0);
    EXPECT_TRUE(compare_versions(*parse_semantic_version("1.0.0+a"),
                                 *parse_semantic_version("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace vellumtrack::updater

/*
 * Pins down what the outside sees of an update: the JSON form of the state, the words for phases
 * and errors, the trimmed release notes and the download figures. The functions under test take
 * values and return values, so no service, file or server is involved.
 */
#include "update_state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellumtrack::updater {
namespace {

// The largest byte count, used to reach the point where sums and products saturate.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UpdateStateJson, WritesAllSevenKeysInOrderWithNullForAbsent) {
    // The dumped text is compared, so key order counts as well as content. Absent values must
    // appear as null and not be left out.
    EXPECT_EQ(update_state_json(UpdateState{}).dump(),
              R"({"phase":"idle","version":null,"downloadedBytes":null,"totalBytes":null,)"
              R"("percent":null,"error":null,"notes":null})");

    // Fills every field at once, a mixture chosen only to show how each is written. Phase and
    // error use camel case, and Japanese text is not escaped.
    UpdateState full = phase_only(UpdatePhase::UpToDate);
    full.version = "1.2.0";
    full.downloaded_bytes = 10;
    full.total_bytes = 20;
    full.percent = 50;
    full.error = UpdateErrorKind::NotConfigured;
    full.notes = "修正";
    EXPECT_EQ(update_state_json(full).dump(),
              R"({"phase":"upToDate","version":"1.2.0","downloadedBytes":10,"totalBytes":20,)"
              R"("percent":50,"error":"notConfigured","notes":"修正"})");
}

TEST(UpdateStateJson, PhaseAndKindWords) {
    EXPECT_EQ(phase_word(UpdatePhase::Available), "available");
    EXPECT_EQ(phase_word(UpdatePhase::Downloading), "downloading");
    EXPECT_EQ(phase_word(UpdatePhase::Ready), "ready");
    EXPECT_EQ(phase_word(UpdatePhase::Failed), "failed");
    EXPECT_EQ(error_kind_word(UpdateErrorKind::Signature), "signature");
    // The display name starts with a capital, unlike the "notConfigured" written to the JSON.
    EXPECT_EQ(error_kind_display_name(UpdateErrorKind::NotConfigured), "NotConfigured");
    EXPECT_EQ(error_kind_display_name(UpdateErrorKind::Unknown), "Unknown");
}

TEST(ReleaseNotes, TrimsUnicodeWhiteSpaceAndDropsBlankNotes) {
    struct Case {
        std::optional<std::string> notes;
        std::optional<std::string> expected;
    };
    // The ideographic and no-break spaces take several bytes in UTF-8, so trimming has to go by
    // character, not by byte. Spaces inside the notes stay. Notes with nothing else in them become
    // absent, not empty.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n\v\f", std::nullopt},
        {"\u3000\u00a0\u3000", std::nullopt},
        {"\n\n- 修正 1\n- 修正 2\r\n", "- 修正 1\n- 修正 2"},
        {"\u3000全角 の 空白\u3000", "全角 の 空白"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_release_notes(c.notes), c.expected) << c.notes.value_or("<none>");
        UpdateState available = phase_only(UpdatePhase::Available);
        available.version = "2.0.0";
        // The same trimming must happen when the state is built, with the version left as it was.
        const auto built = build_available_state(available, c.notes);
        EXPECT_EQ(built.notes, c.expected);
        EXPECT_EQ(built.version, "2.0.0");
    }
}

TEST(DownloadingState, CountsSaturateAndPercentFollowsTheAnnouncedTotal) {
    struct Case {
        std::uint64_t previous;
        std::uint64_t chunk;
        std::optional<std::uint64_t> total;
        std::uint64_t downloaded;
        std::optional<std::uint8_t> percent;
    };
    // The percentage is the count times 100 divided by the total, rounded down and capped at 100:
    // 999 of 1000 gives 99, and 1200 of 1000 gives 100 instead of 120. A total that is absent or 0
    // gives no percentage. In the saturating cases the product stops at 2^64 - 1; divided by 2^63
    // that is just under 2, so 1.
    const Case cases[] = {
        {0, 500, 1000, 500, 50},
        {500, 499, 1000, 999, 99},  // rounds down
        {999, 1, 1000, 1000, 100},
        {900, 300, 1000, 1200, 100},  // more than announced
        {0, 10, std::nullopt, 10, std::nullopt},
        {0, 10, 0, 10, std::nullopt},
        {kMax - 5, 10, kMax, kMax, 1},  // the count saturates, then so does the product
        // 2^62 bytes of 2^63: the product saturates first, so the quotient is 1, not 50.
        {0, 1ULL << 62, 1ULL << 63, 1ULL << 62, 1},
    };
    for (const auto& c : cases) {
        const auto state = downloading_state("1.2.0", c.previous, c.chunk, c.total);
        EXPECT_EQ(state.phase, UpdatePhase::Downloading);
        EXPECT_EQ(state.version, "1.2.0");
        EXPECT_EQ(state.downloaded_bytes, c.downloaded) << c.previous << "+" << c.chunk;
        // The announced total is passed on unchanged, even when it is 0 or smaller than the count.
        EXPECT_EQ(state.total_bytes, c.total);
        EXPECT_EQ(state.percent, c.percent) << c.previous << "+" << c.chunk;
        EXPECT_FALSE(state.error.has_value());
        EXPECT_FALSE(state.notes.has_value());
    }
}

}  // namespace
}  // namespace vellumtrack::updater

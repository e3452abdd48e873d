/*
 * Checks how a suggested download name is reduced to a bare file name and how a number is added
 * when that name is taken. Taken names come from a set in memory through a callback, so no real
 * files are needed.
 */
#include "desktop/downloads.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vellumtrack::desktop {
namespace {

TEST(DownloadName, KeepsOnlyASafeFileName) {
    struct Case {
        const char* suggested;
        const char* name;
    };
    const Case cases[] = {
        {"note.txt", "note.txt"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\evil.txt", "evil.txt"},
        {".hidden", "hidden"},
        {"..", "download"},
        {"", "download"},
        {"a\nb\tc.txt", "abc.txt"},
        {"会議メモ 2024.txt", "会議メモ 2024.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_download_name(c.suggested), c.name) << c.suggested;
    }
    // 304 bytes go in and at most 200 may come out; the cut has to fall in the stem so that .txt
    // survives.
    std::string long_name(300, 'x');
    long_name += ".txt";
    std::string cut = sanitize_download_name(long_name);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with(".txt"));
}

TEST(DownloadName, PicksTheFirstFreeName) {
    std::set<std::filesystem::path> taken = {"/d/note.txt", "/d/note (1).txt", "/d/a.tar.gz",
                                             "/d/README"};
    auto is_taken = [&](const std::filesystem::path& p) { return taken.contains(p); };
    EXPECT_EQ(free_download_path("/d", "fresh.txt", is_taken), "/d/fresh.txt");
    EXPECT_EQ(free_download_path("/d", "note.txt", is_taken), "/d/note (2).txt");
    // The number goes before the first dot, not before the last extension.
    EXPECT_EQ(free_download_path("/d", "a.tar.gz", is_taken), "/d/a (1).tar.gz");
    EXPECT_EQ(free_download_path("/d", "README", is_taken), "/d/README (1)");
}

}  // namespace
}  // namespace vellumtrack::desktop

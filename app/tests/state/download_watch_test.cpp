/*
 * Checks how a finished download is found among the text files of a folder, first in its parts and
 * then through the commands the page calls. Starting a watch lists the folder and keeps that
 * listing as the baseline; a poll lists it again, drops the baseline paths, feeds the rest to the
 * stability tracker and resolves the files that have stayed unchanged long enough. The watch lives
 * in the shared AppState behind a lock, and a start must come before a poll. Time is passed in as
 * milliseconds, so no test has to wait.
 */
#include "download_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "failure_kind.hpp"
#include "memory_key_store.hpp"
#include "settings_json.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::testing::TempFolder;
using Json = nlohmann::ordered_json;

// Writes the file and gives it a known modification time.
void write_file(const fs::path& path, const std::string& content,
                std::time_t seconds = 1'700'000'000, long nanoseconds = 0) {
    core::testing::put(path, content);
    // The two entries are access and modification time. They are set after the content, because
    // writing moves the modification time to the present.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names_of(const std::vector<DownloadEntry>& entries) {
    std::vector<std::string> names;
    for (const DownloadEntry& entry : entries) {
        names.push_back(entry.path.filename().string());
    }
    return names;
}

TEST(SnapshotDownloadDir, KeepsOnlyThePlainTextFilesOfTheFolderItselfInPathOrder) {
    TempFolder temp;
    // The ending counts in any letter case but must be the whole extension. In "..txt" the first
    // dot is the name and ".txt" its extension, while ".txt" alone is a hidden file without one.
    for (const char* name : {"b.TXT", "a.txt", "C.Txt", "..txt", ".txt", "a.txt.part", "a.text",
                             "z.txt.crdownload", "notes", "a.", "a.tx", "a.txtx"}) {
        write_file(temp / name, "x");
    }
    // These all end in .txt but are not plain files. y.txt is left out although its target is a
    // listed file, so links are not followed, and the dangling link and the pipe must not make the
    // listing fail.
    fs::create_directory(temp / "x.txt");
    fs::create_directory(temp / "sub");
    write_file(temp / "sub" / "inner.txt", "x");
    fs::create_symlink(temp / "a.txt", temp / "y.txt");
    fs::create_symlink(temp / "gone", temp / "dangling.txt");
    ASSERT_EQ(::mkfifo((temp / "pipe.txt").c_str(), 0600), 0);

    auto snapshot = snapshot_download_dir(temp.path());
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    // Byte order: "." before capitals before small letters.
    EXPECT_EQ(names_of(*snapshot), (std::vector<std::string>{"..txt", "C.Txt", "a.txt", "b.TXT"}));
    // An entry holds the path joined to the folder, not the bare name.
    EXPECT_EQ((*snapshot)[0].path, temp / "..txt");
}

TEST(SnapshotDownloadDir, TakesSizeAndTimeFromTheListing) {
    TempFolder temp;
    write_file(temp / "late.txt", "hello", 1'700'000'000, 987'654'321);
    auto snapshot = snapshot_download_dir(temp.path());
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    ASSERT_EQ(snapshot->size(), 1u);
    // 987,654,321 ns become 987 ms: the fraction is cut off, where rounding would give 988. The
    // size is the five bytes of "hello".
    EXPECT_EQ(snapshot->front(), (DownloadEntry{temp / "late.txt", 5, 1'700'000'000'987}));

    // Not every file system keeps times before 1970; where it does, they read as 0.
    write_file(temp / "late.txt", "hello", 1, 0);
    const struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
    // The result of setting the time decides whether the check applies. The stored field is
    // unsigned, so -5 s must become 0 and not wrap to a huge number.
    if (::utimensat(AT_FDCWD, (temp / "late.txt").c_str(), before_epoch, 0) == 0) {
        auto again = snapshot_download_dir(temp.path());
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->front().modified_ms, 0u);
    }
}

TEST(SnapshotDownloadDir, AFolderThatCannotBeListedFailsWithTheSystemsText) {
    TempFolder temp;
    write_file(temp / "file.txt", "x");
    struct Case {
        fs::path folder;
        std::string error;
    };
    // A file given as the folder and an empty path are expected to give the same text as a folder
    // that does not exist.
    for (const Case& c :
         {Case{temp / "missing", core::failure_message(core::FailureKind::Missing)},
          Case{temp / "file.txt", core::failure_message(core::FailureKind::Missing)},
          Case{"", core::failure_message(core::FailureKind::Missing)}}) {
        SCOPED_TRACE(c.folder);
        auto snapshot = snapshot_download_dir(c.folder);
        ASSERT_FALSE(snapshot.ok());
        EXPECT_EQ(snapshot.error(), c.error);
    }
}

TEST(NewDownloadEntries, LeavesOutTheBaselineAndKeepsTheOrder) {
    const std::vector<DownloadEntry> snapshot = {
        {"/d/a.txt", 1, 1}, {"/d/b.txt", 2, 2}, {"/d/c.txt", 3, 3}, {"/d/d.txt", 4, 4}};
    // The baseline works by path alone. Its b.txt has other numbers than the one in the snapshot
    // and still removes it, and x.txt, which the snapshot lacks, has no effect.
    const DownloadBaseline baseline = download_baseline({{"/d/b.txt", 9, 9}, {"/d/x.txt", 0, 0}});
    EXPECT_EQ(
        new_download_entries(snapshot, baseline),
        (std::vector<DownloadEntry>{{"/d/a.txt", 1, 1}, {"/d/c.txt", 3, 3}, {"/d/d.txt", 4, 4}}));
    // Letter case counts; doubled separators do not make another path.
    EXPECT_EQ(new_download_entries({{"/d/B.txt", 1, 1}, {"/d//b.txt", 1, 1}}, baseline),
              (std::vector<DownloadEntry>{{"/d/B.txt", 1, 1}}));
}

TEST(DownloadLog, GivesWhatTheMarkedWindowFinishedAfterTheMark) {
    DownloadLog log;
    // Windows have their own numbers, and a record belongs to the window it names, even when a
    // newer one is already open.
    const std::uint64_t first = log.open_window();
    log.record(first, "/d/before.txt");
    const std::uint64_t second = log.open_window();
    // The mark holds the newest window and the position in the log, so before.txt fails on both
    // counts and the late file of the first window on the first.
    const DownloadLog::Mark mark = log.mark();
    EXPECT_EQ(mark.window, second);
    log.record(first, "/d/late-from-the-first.txt", "late.txt");
    log.record(second, "/d/own (1).txt", "own.txt");
    EXPECT_EQ(log.since(mark), std::vector<fs::path>{"/d/own (1).txt"});
    // The name the site gave the file, before the folder numbered it.
    EXPECT_EQ(log.site_name_of(mark, "/d/own (1).txt"), "own.txt");
    // A path that the marked window did not record gives an empty name, although the log knows a
    // site name for it under the other window.
    EXPECT_EQ(log.site_name_of(mark, "/d/late-from-the-first.txt"), "");
    // A mark taken before the window it would watch was built watches an older one.
    EXPECT_EQ(log.since({first, 1}), std::vector<fs::path>{"/d/late-from-the-first.txt"});
}

TEST(EntriesAmong, MatchesAPathWhateverItsSpelling) {
    TempFolder folder;
    core::testing::put(folder / "a.txt", "a");
    core::testing::put(folder / "b.txt", "b");
    fs::create_directory(folder / "sub");
    const std::vector<DownloadEntry> entries = {
        {folder / "a.txt", 1, 1}, {folder / "b.txt", 1, 1}, {folder / "c.txt", 1, 1}};
    // The first path reaches b.txt through sub/.., so the spellings differ but the file is the
    // same. c.txt does not exist on disk and still matches by its text, and z.txt has no entry, so
    // it adds nothing. The result keeps the entries' own spelling and order.
    EXPECT_EQ(entries_among(entries, {folder.path() / "sub" / ".." / "b.txt",
                                      folder.path() / "c.txt", folder.path() / "z.txt"}),
              (std::vector<DownloadEntry>{{folder / "b.txt", 1, 1}, {folder / "c.txt", 1, 1}}));
    EXPECT_TRUE(entries_among(entries, {}).empty());
}

TEST(StabilityTracker, AFileIsStableAfterStayingUnchangedForTheInterval) {
    struct Step {
        std::optional<DownloadEntry> observed;  // observed at `now`, then asked
        std::uint64_t now;
        bool stable;
    };
    const fs::path path = "/d/r.txt";
    // With an interval of 1500 the file first seen at 1000 is stable at 2500, not at 2499. A
    // change of size at 3000 moves that to 4500, and a change of time alone at 5000 moves it to
    // 6500. At 900 the clock is behind the first sighting, where a plain unsigned difference would
    // wrap and look like a very long wait.
    const std::vector<Step> steps = {
        {std::nullopt, 1000, false},  // never seen
        {DownloadEntry{path, 10, 50}, 1000, false},
        {DownloadEntry{path, 10, 50}, 2499, false},  // the same values keep the clock
        {DownloadEntry{path, 10, 50}, 2500, true},
        {std::nullopt, 900, false},                  // a clock that went back
        {DownloadEntry{path, 11, 50}, 3000, false},  // grew: the clock restarts here
        {DownloadEntry{path, 11, 50}, 4499, false},
        {std::nullopt, 4500, true},
        {DownloadEntry{path, 11, 60}, 5000, false},  // rewritten with the same size
        {std::nullopt, 6500, true},
    };
    StabilityTracker tracker(1500);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].observed) {
            // Observing comes before asking, as in a poll, so the answer already reflects a change
            // seen at this moment.
            tracker.observe_download(*steps[i].observed, steps[i].now);
        }
        EXPECT_EQ(tracker.is_download_stable(path, steps[i].now), steps[i].stable);
    }
    EXPECT_FALSE(tracker.is_download_stable("/d/other.txt", 1'000'000));

    // Even with no interval a file has to be observed once; a path the tracker has not seen is not
    // stable.
    StabilityTracker at_once(0);
    EXPECT_FALSE(at_once.is_download_stable(path, 7));
    at_once.observe_download(DownloadEntry{path, 1, 1}, 7);
    EXPECT_TRUE(at_once.is_download_stable(path, 7));
}

TEST(ResolveDownloadCandidates, OneStableFileResolvesAndSeveralAreAmbiguous) {
    using Kind = CandidateResolution::Kind;
    const DownloadEntry a{"/d/a.txt", 1, 1};
    const DownloadEntry b{"/d/b.txt", 2, 2};
    EXPECT_EQ(resolve_download_candidates({}).kind, Kind::Pending);
    const CandidateResolution one = resolve_download_candidates({a});
    EXPECT_EQ(one.kind, Kind::Resolved);
    EXPECT_EQ(one.entries, (std::vector<DownloadEntry>{a}));
    // Several files are handed back in the order given, b before a, with no choice made between
    // them.
    const CandidateResolution two = resolve_download_candidates({b, a});
    EXPECT_EQ(two.kind, Kind::Ambiguous);
    EXPECT_EQ(two.entries, (std::vector<DownloadEntry>{b, a}));
}

// The byte ff cannot occur in UTF-8, so it becomes U+FFFD (ef bf bd), and the valid three-byte
// character after it is kept. JSON text must be valid UTF-8, which Linux file names need not be.
TEST(WatchedFileFromEntry, WritesInvalidNameBytesAsReplacementCharacters) {
    EXPECT_EQ(
        answer_text(watched_file_from_entry({"/d/\xff-\xe3\x83\x8e.txt", 3, 4}, false)),
        "{\"path\":\"/d/\xef\xbf\xbd-\xe3\x83\x8e.txt\",\"name\":\"\xef\xbf\xbd-\xe3\x83\x8e.txt\","
        "\"size\":3,\"modified_ms\":4,\"stable\":false}");
    // The root path has no last component, so the name is empty while the path is still given.
    EXPECT_EQ(answer_text(watched_file_from_entry({"/", 0, 0}, true)),
              R"({"path":"/","name":"","size":0,"modified_ms":0,"stable":true})");
    // c3 announces a two-byte character, but "(" cannot continue it. Just the c3 is replaced, and
    // the bracket is not swallowed with it.
    EXPECT_EQ(file_name_string(fs::path("a\xc3(b")), "a\xef\xbf\xbd(b");
}

// The two commands as the page reaches them, with the poll's clock in the test's hand.
class DownloadWatchCommands : public ::testing::Test {
  protected:
    // The state must exist before the commands are registered on it, and both folders before a
    // watch can start. The clock lambda reads now_ at each call, so setting now_ before a command
    // is enough to move time.
    void SetUp() override {
        auto state = create_app_state(temp_ / "data", std::make_unique<testing::MemoryKeyStore>());
        ASSERT_TRUE(state.ok()) << state.error();
        state_ = std::move(state).value();
        register_download_watch_commands(dispatcher_, *state_, [this] { return now_; });
        fs::create_directory(downloads_);
        fs::create_directory(other_);
    }

    // The responder writes into a local variable, which works because these commands answer before
    // dispatch returns. A command that answered later would find that variable gone.
    CommandReply call(std::string_view name, const Json& payload = Json::object()) {
        std::optional<CommandReply> reply;
        EXPECT_TRUE(dispatcher_.dispatch(
            name, payload, Responder([&reply](CommandReply r) { reply = std::move(r); })));
        EXPECT_TRUE(reply.has_value()) << "inline commands answer at once";
        return reply.value_or(CommandReply{false, "no answer"});
    }

    // Payloads as the framework reads them from the page's text: whole numbers are unsigned.
    CommandReply start(const fs::path& dir, std::optional<std::uint64_t> stable_ms = std::nullopt) {
        Json payload = {{"dir", dir.string()}};
        // Without a value the key is left out altogether, which is how a test asks for the default
        // interval.
        if (stable_ms) {
            payload["stableMs"] = *stable_ms;
        }
        return call("start_download_watch", payload);
    }

    // The poll's answer as a value; fails the test on a rejection.
    Json poll_at(std::uint64_t now) {
        // Set before the call, because the poll uses this moment both to record what it sees and
        // to judge it.
        now_ = now;
        const CommandReply reply = call("poll_download_watch");
        EXPECT_TRUE(reply.resolved) << reply.json;
        return Json::parse(reply.json);
    }

    static std::vector<std::string> names(const Json& files) {
        std::vector<std::string> out;
        for (const Json& file : files) {
            // A file that is not yet stable gets a "~" after its name, so one list of strings
            // shows order and stability together.
            out.push_back(file["name"].get<std::string>() +
                          (file["stable"].get<bool>() ? "" : "~"));
        }
        return out;
    }

    TempFolder temp_;
    fs::path downloads_ = temp_ / "Downloads";
    fs::path other_ = temp_ / "Other";
    // Runs a task at once on the calling thread, which keeps the tests free of waiting and of
    // races.
    CommandDispatcher dispatcher_{[](std::function<void()> task) { task(); }};
    std::unique_ptr<AppState> state_;
    // The commands' time in milliseconds, which may also go backwards between two watches.
    std::uint64_t now_ = 0;
};

TEST_F(DownloadWatchCommands, APollBeforeAnyStartIsRefused) {
    const CommandReply reply = call("poll_download_watch");
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.json, R"("監視が開始されていません")");
}

TEST_F(DownloadWatchCommands, AnUnchangingNewFileResolvesOnceTheIntervalHasPassed) {
    // The start answers with the number of text files it took as baseline: three here, since the
    // photo is not one.
    for (const char* name : {"old1.txt", "old2.TXT", "old3.txt", "photo.jpg"}) {
        write_file(downloads_ / name, "old");
    }
    const CommandReply started = start(downloads_);
    ASSERT_TRUE(started.resolved) << started.json;
    EXPECT_EQ(started.json, "3");
    EXPECT_EQ(poll_at(10'000).dump(),
              R"({"status":"pending","resolved":null,"candidates":[],"new_files":[]})");

    write_file(downloads_ / "report.TXT", "hello", 1'700'000'000, 250'000'000);
    // A file of the baseline stays out even when its content changes, because the baseline goes by
    // path.
    write_file(downloads_ / "old2.TXT", "rewritten by the browser");
    const std::string report_path = (downloads_ / "report.TXT").string();
    const std::string unstable =
        R"({"path":")" + report_path +
        R"(","name":"report.TXT","size":5,"modified_ms":1700000000250,"stable":false})";
    const std::string stable =
        R"({"path":")" + report_path +
        R"(","name":"report.TXT","size":5,"modified_ms":1700000000250,"stable":true})";
    // The wait counts from the first poll that saw the file, at 20,000, and not from its
    // modification time, which lies far back. It is therefore still pending at 21,499 and resolved
    // at 21,500.
    EXPECT_EQ(
        poll_at(20'000).dump(),
        R"({"status":"pending","resolved":null,"candidates":[],"new_files":[)" + unstable + "]}");
    EXPECT_EQ(poll_at(21'499)["status"], "pending");
    EXPECT_EQ(poll_at(21'500).dump(), R"({"status":"resolved","resolved":)" + stable +
                                          R"(,"candidates":[],"new_files":[)" + stable + "]}");
}

TEST_F(DownloadWatchCommands, AGrowingFileRestartsItsClockAndTwoStableFilesAreAmbiguous) {
    ASSERT_TRUE(start(downloads_).resolved);
    write_file(downloads_ / "b.txt", "part");
    write_file(downloads_ / "a.txt", "whole");
    EXPECT_EQ(names(poll_at(1000)["new_files"]), (std::vector<std::string>{"a.txt~", "b.txt~"}));

    // write_file gives the same modification time again, so the growth from 4 to 11 bytes alone is
    // what restarts the clock of b.txt.
    write_file(downloads_ / "b.txt", "partly more");
    // a.txt has been unchanged since 1000 and is stable now, while b.txt begins again at 2500. A
    // file still growing does not keep the single stable one from resolving.
    const Json one = poll_at(2500);
    EXPECT_EQ(one["status"], "resolved");
    EXPECT_EQ(one["resolved"]["name"], "a.txt");
    EXPECT_EQ(names(one["new_files"]), (std::vector<std::string>{"a.txt", "b.txt~"}));

    // b.txt reaches its own 1500 ms at 4000. With two stable files no choice is made, and both are
    // offered as candidates.
    const Json both = poll_at(4000);
    EXPECT_EQ(both["status"], "ambiguous");
    EXPECT_TRUE(both["resolved"].is_null());
    EXPECT_EQ(names(both["candidates"]), (std::vector<std::string>{"a.txt", "b.txt"}));

    // Ambiguity is not remembered: each poll judges the files it finds, so removing one of the two
    // lets the other resolve, with its clock kept.
    fs::remove(downloads_ / "a.txt");
    const Json left = poll_at(4100);
    EXPECT_EQ(left["status"], "resolved");
    EXPECT_EQ(names(left["new_files"]), (std::vector<std::string>{"b.txt"}));
}

TEST_F(DownloadWatchCommands, StableMsSetsTheIntervalAndARestartForgetsTheOldWatch) {
    ASSERT_TRUE(start(downloads_, 0).resolved);
    write_file(downloads_ / "now.txt", "x");
    EXPECT_EQ(poll_at(5)["status"], "resolved") << "0 ms: stable at the first poll that sees it";

    // A restart on the same folder takes the new file into the baseline and a fresh clock.
    EXPECT_EQ(
        call("start_download_watch", {{"dir", downloads_.string()}, {"stableMs", nullptr}}).json,
        "1");
    // The answer "1" above shows now.txt in the new baseline, so next.txt is the one file that can
    // resolve from here on.
    write_file(downloads_ / "next.txt", "x");
    // A null stableMs means the default of 1500, so a file first seen at 100 is stable at 1600 and
    // not at 1599.
    EXPECT_EQ(poll_at(100)["status"], "pending");
    EXPECT_EQ(poll_at(1599)["status"], "pending");
    EXPECT_EQ(poll_at(1600)["resolved"]["name"], "next.txt");

    ASSERT_TRUE(start(downloads_, 2000).resolved);
    write_file(downloads_ / "later.txt", "x");
    // Time starts again at 0, before the last poll of the earlier watch. This works because the
    // restart begins with an empty tracker.
    EXPECT_EQ(poll_at(0)["status"], "pending");
    EXPECT_EQ(poll_at(1999)["status"], "pending");
    EXPECT_EQ(poll_at(2000)["status"], "resolved");
}

TEST_F(DownloadWatchCommands, AFailedStartOrPollLeavesTheWatchAsItWas) {
    ASSERT_TRUE(start(downloads_).resolved);
    write_file(downloads_ / "new.txt", "x");
    // Gives new.txt its first sighting at 1000. The check at 2500 below then holds only if the
    // failed start has replaced neither the folder nor the tracker.
    poll_at(1000);

    const CommandReply missing = start(temp_ / "nowhere");
    EXPECT_FALSE(missing.resolved);
    const std::string missing_text =
        nlohmann::json(core::failure_message(core::FailureKind::Missing)).dump();
    EXPECT_EQ(missing.json, missing_text);
    EXPECT_EQ(poll_at(2500)["resolved"]["name"], "new.txt") << "still the first folder and clock";

    // The folder is valid here and the number is not, so the payload has to be read in full before
    // the watch is changed.
    const CommandReply text_as_number =
        call("start_download_watch", {{"dir", other_.string()}, {"stableMs", "5"}});
    EXPECT_FALSE(text_as_number.resolved);
    EXPECT_EQ(poll_at(2600)["resolved"]["name"], "new.txt");

    fs::rename(downloads_, temp_ / "moved");
    // Set by hand because poll_at expects the command to succeed, and this one must be refused.
    now_ = 2700;
    const CommandReply gone = call("poll_download_watch");
    EXPECT_FALSE(gone.resolved);
    EXPECT_EQ(gone.json, missing_text);
    fs::rename(temp_ / "moved", downloads_);
    // Had the failed poll dropped the tracked file, it would count as first seen at 2800 and be
    // pending.
    EXPECT_EQ(poll_at(2800)["resolved"]["name"], "new.txt");
}

TEST_F(DownloadWatchCommands, AnUnusableLockRefusesBothCommandsAndChangesNothing) {
    // The guard goes out of scope through an exception, which marks the lock as poisoned. The
    // outer catch keeps the test itself running.
    try {
        auto held = state_->download_watch.lock();
        ASSERT_TRUE(held.ok());
        throw std::runtime_error("failed while holding the watch");
    } catch (const std::runtime_error&) {
    }
    // Both commands answer with the lock's own error text as a JSON string. The poll is refused
    // for the lock and not for the missing start, so the lock is checked first.
    for (const CommandReply& reply : {start(downloads_), call("poll_download_watch")}) {
        EXPECT_FALSE(reply.resolved);
        EXPECT_EQ(reply.json, R"("poisoned lock: another task failed inside")");
    }
}

}  // namespace
}  // namespace vellumtrack::app

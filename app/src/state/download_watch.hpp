// Finding the one text file that a download left in a folder: list the folder's text files,
// compare with a baseline taken before the download, follow each new file until its size and
// modification time have stayed the same for a while, and decide whether exactly one finished new
// file exists. The export step uses the pieces with a baseline and tracker of its own; the two
// watch commands keep theirs in the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "guarded.hpp"
#include "result.hpp"

namespace vellumtrack::app {

class CommandDispatcher;
struct AppState;

inline constexpr std::uint64_t kDefaultStableMs = 1500;
inline constexpr std::string_view kWatchNotStartedText = "監視が開始されていません";

// The text of a path or of one of its components; bytes that are not UTF-8 become U+FFFD.
std::string file_name_string(const std::filesystem::path& path);

// One text file of a folder listing.
struct DownloadEntry {
    std::filesystem::path path;     // the folder joined with the file name
    std::uint64_t size = 0;         // bytes
    std::uint64_t modified_ms = 0;  // last write, Unix ms rounded down; 0 before 1970

    bool operator==(const DownloadEntry&) const = default;
};

// Paths compare component by component, letter case counting.
using DownloadBaseline = std::set<std::filesystem::path>;

// The folder's own files (not its subfolders) whose name ends in a three-letter extension equal
// to "txt" in any letter case, symbolic links and anything but plain files left out, sorted by
// path. A file that vanishes while the folder is listed is left out; any other failure fails the
// whole snapshot with what the user reads for the system's error.
core::Result<std::vector<DownloadEntry>, std::string> snapshot_download_dir(
    const std::filesystem::path& folder);

DownloadBaseline download_baseline(const std::vector<DownloadEntry>& snapshot);

// The entries whose path the baseline lacks, order kept.
std::vector<DownloadEntry> new_download_entries(const std::vector<DownloadEntry>& snapshot,
                                                const DownloadBaseline& baseline);

// The downloads that a window has finished, in order, so that an export takes only a file that
// its own window finished writing after its confirm click: another program's file in the same
// folder, or a late download of an earlier window, is no candidate. Safe from any thread.
class DownloadLog {
  public:
    // Where the log stands: the newest window, and how many downloads had finished.
    struct Mark {
        std::uint64_t window = 0;
        std::size_t count = 0;
    };

    // A new window starts; answers the number its downloads are recorded under.
    std::uint64_t open_window();
    // `site_name`: the file's name as the site gave it, which the folder may have numbered.
    void record(std::uint64_t window, std::filesystem::path file, std::string site_name = {});
    Mark mark() const;
    // What the window of `mark` finished after it.
    std::vector<std::filesystem::path> since(const Mark& mark) const;
    // The site's name of `file`, one of since(mark); empty when unknown.
    std::string site_name_of(const Mark& mark, const std::filesystem::path& file) const;

  private:
    struct Finished {
        std::uint64_t window;
        std::filesystem::path file;
        std::string site_name;
    };

    mutable std::mutex mutex_;
    std::uint64_t newest_window_ = 0;
    std::vector<Finished> finished_;
};

// The entries that are one of `files`, order kept; paths compare with links and dots resolved.
std::vector<DownloadEntry> entries_among(const std::vector<DownloadEntry>& entries,
                                         const std::vector<std::filesystem::path>& files);

// Per-file clock: a file is stable once its size and modification time have been seen unchanged
// for `interval_ms`, counted from the observation that first saw it or last saw it change.
// Records are never dropped; the tracker lives as long as one watch.
class StabilityTracker {
  public:
    explicit StabilityTracker(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}

    std::uint64_t interval_ms() const { return interval_ms_; }

    void observe_download(const DownloadEntry& entry, std::uint64_t now_ms);

    // False for a path never observed; a clock that went back counts as no time passed.
    bool is_download_stable(const std::filesystem::path& path, std::uint64_t now_ms) const;
    // How long after `now_ms` a file seen unchanged since becomes stable; 0 once it is, and for
    // a file never observed.
    std::uint64_t ms_until_stable(const std::filesystem::path& path, std::uint64_t now_ms) const;

  private:
    struct Seen {
        std::uint64_t size;
        std::uint64_t modified_ms;
        std::uint64_t last_change_ms;
    };

    std::uint64_t interval_ms_;
    std::map<std::filesystem::path, Seen> seen_;
};

// The verdict over the stable new files.
struct CandidateResolution {
    enum class Kind {
        Pending,    // none
        Resolved,   // exactly one, in `entries`
        Ambiguous,  // two or more, in the order given
    };
    Kind kind = Kind::Pending;
    std::vector<DownloadEntry> entries;
};

CandidateResolution resolve_download_candidates(const std::vector<DownloadEntry>& stable_entries);

answers::WatchedFile watched_file_from_entry(const DownloadEntry& entry, bool stable);

// The watch kept in the application state.
struct DownloadWatch {
    std::optional<std::filesystem::path> dir;  // absent until the first successful start
    DownloadBaseline baseline;
    StabilityTracker tracker{kDefaultStableMs};
};

using DownloadWatchSlot = Guarded<DownloadWatch>;  // unusable: kPoisonedLockText

struct NewDownload {
    DownloadEntry entry;
    bool stable = false;
};

// What one poll saw.
struct DownloadResolution {
    CandidateResolution verdict;         // over the stable new files
    std::vector<NewDownload> new_files;  // every new file, snapshot order
};

answers::DownloadResolution download_resolution_answer(const DownloadResolution& resolution);

// Snapshots `dir` first and only then replaces the watch: a folder that cannot be listed leaves
// the previous watch in force. Answers the number of files in the new baseline.
core::Result<std::uint64_t, std::string> start_download_watch(
    const std::string& dir, std::optional<std::uint64_t> stable_ms, DownloadWatchSlot& watch);

// Holds the watch lock for the whole poll, scan included; only the tracker changes.
core::Result<DownloadResolution, std::string> poll_download_watch(DownloadWatchSlot& watch,
                                                                  std::uint64_t now_ms);

// start_download_watch and poll_download_watch on the state's watch; polls read `now_ms`, by
// default the system clock. `state` must outlive the dispatcher.
void register_download_watch_commands(CommandDispatcher& dispatcher, AppState& state,
                                      std::function<std::uint64_t()> now_ms = {});

}  // namespace vellumtrack::app

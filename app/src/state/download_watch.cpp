/*
 * Lists the text files of a folder, subtracts a baseline and tells from repeated polls which new
 * files have stopped changing. A start stores folder, baseline and a fresh tracker under one lock;
 * each poll then goes from snapshot to new entries, tracker and verdict, and fails until a start
 * has succeeded. The download log is a second way to narrow the entries: a mark is taken first,
 * and later the log names the files that the marked window finished after it. The two commands
 * wrap start and poll and turn their results into answer types.
 */
#include "download_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "app_state.hpp"
#include "command_dispatcher.hpp"
#include "diagnostic_log.hpp"
#include "failure_kind.hpp"
#include "settings_json.hpp"
#include "system_clock.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// `lower` must be a lowercase ASCII letter; for 't' the second comparison is with 't' - 'a' + 'A',
// which is 'T'. No locale is involved.
bool is_ascii_letter(char c, char lower) {
    return c == lower || c == static_cast<char>(lower - 'a' + 'A');
}

// The extension is what follows the last dot; a name without a dot, or whose only dot leads it,
// has none.
bool has_txt_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // For "a.txt" the dot is at 1 and 5 - 1 - 1 = 3 characters follow. ".txt" drops out because
    // its dot is at 0, and "a.txt." because nothing follows its last dot.
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) {
        return false;
    }
    return is_ascii_letter(name[dot + 1], 't') && is_ascii_letter(name[dot + 2], 'x') &&
           is_ascii_letter(name[dot + 3], 't');
}

// Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
std::uint64_t unix_ms_of(const struct timespec& time) {
    if (time.tv_sec < 0) {
        return 0;
    }
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    const auto millis = static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
    // The limit is divided instead of the seconds multiplied, so the test itself cannot overflow;
    // a time too large for the result becomes the maximum.
    if (seconds > (kMaxU64 - millis) / 1000) {
        return kMaxU64;
    }
    return seconds * 1000 + millis;
}

// The system's own text goes to the log; the user reads the failure's kind.
std::string listing_failure_text(const fs::path& folder, const std::error_code& error) {
    core::log_diagnostic("downloads", folder.string() + ": " + error.message());
    return core::io_failure_message(error);
}

const char* status_text(CandidateResolution::Kind kind) {
    switch (kind) {
        case CandidateResolution::Kind::Pending:
            return "pending";
        case CandidateResolution::Kind::Resolved:
            return "resolved";
        case CandidateResolution::Kind::Ambiguous:
            return "ambiguous";
    }
    return "pending";
}

// The same file under either spelling of its path.
fs::path comparable_path(const fs::path& path) {
    // weakly_canonical resolves links in the part of the path that exists and tidies the rest by
    // text, so a file that is already gone can still be compared. If the file system refuses, only
    // the text is normalised.
    std::error_code failed;
    fs::path resolved = fs::weakly_canonical(path, failed);
    return failed ? path.lexically_normal() : resolved;
}

}  // namespace

std::string file_name_string(const fs::path& path) {
    return core::utf8_lossy(path.native());
}

core::Result<std::vector<DownloadEntry>, std::string> snapshot_download_dir(
    const fs::path& folder) {
    std::vector<DownloadEntry> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A failed open or increment sets `error` and ends the loop; the check after the loop then
    // turns it into a failure, so a partial listing is never returned as a full one.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (!has_txt_extension(path.filename().native())) {
            continue;
        }
        // One lstat gives type, size and time together; links are not followed.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            // Gone between the listing and this look: the listing would no longer show it.
            if (errno == ENOENT) {
                continue;
            }
            return core::err(
                listing_failure_text(folder, std::error_code(errno, std::generic_category())));
        }
        // Plain files only: a fifo or device named *.txt would hang or harm the pick-up.
        if (!S_ISREG(info.st_mode)) {
            continue;
        }
        entries.push_back(DownloadEntry{path, static_cast<std::uint64_t>(info.st_size),
                                        unix_ms_of(info.st_mtim)});
    }
    if (error) {
        return core::err(listing_failure_text(folder, error));
    }
    // Directory iteration has no defined order. Sorting gives the new files and the candidates the
    // same order from poll to poll.
    std::sort(entries.begin(), entries.end(),
              [](const DownloadEntry& a, const DownloadEntry& b) { return a.path < b.path; });
    return entries;
}

DownloadBaseline download_baseline(const std::vector<DownloadEntry>& snapshot) {
    DownloadBaseline baseline;
    for (const DownloadEntry& entry : snapshot) {
        baseline.insert(entry.path);
    }
    return baseline;
}

std::vector<DownloadEntry> new_download_entries(const std::vector<DownloadEntry>& snapshot,
                                                const DownloadBaseline& baseline) {
    std::vector<DownloadEntry> fresh;
    for (const DownloadEntry& entry : snapshot) {
        // Only the path counts: a baseline file that is rewritten under the same name does not
        // become new.
        if (!baseline.contains(entry.path)) {
            fresh.push_back(entry);
        }
    }
    return fresh;
}

std::uint64_t DownloadLog::open_window() {
    std::lock_guard<std::mutex> held(mutex_);
    // The first window gets number 1, so a mark taken before any window was opened carries 0, a
    // number never handed out here.
    return ++newest_window_;
}

// The caller passes the number it got from open_window. A download that ends after a newer window
// has opened therefore stays under its own window.
void DownloadLog::record(std::uint64_t window, fs::path file, std::string site_name) {
    std::lock_guard<std::mutex> held(mutex_);
    finished_.push_back({window, std::move(file), std::move(site_name)});
}

DownloadLog::Mark DownloadLog::mark() const {
    std::lock_guard<std::mutex> held(mutex_);
    // Both values are read under one lock, so they describe the same moment.
    return {newest_window_, finished_.size()};
}

std::vector<fs::path> DownloadLog::since(const Mark& mark) const {
    std::lock_guard<std::mutex> held(mutex_);
    std::vector<fs::path> files;
    // Records are only appended, so the marked count stays a valid start index. With a mark of
    // window 2 and count 3, a record at index 3 for window 2 is taken, while one at index 4 for
    // window 1 is passed over.
    for (std::size_t i = mark.count; i < finished_.size(); ++i) {
        if (finished_[i].window == mark.window) {
            files.push_back(finished_[i].file);
        }
    }
    return files;
}

std::string DownloadLog::site_name_of(const Mark& mark, const fs::path& file) const {
    const fs::path wanted = comparable_path(file);
    std::lock_guard<std::mutex> held(mutex_);
    for (std::size_t i = mark.count; i < finished_.size(); ++i) {
        // The window number is compared first, so paths of other windows are not resolved, which
        // may need the file system. If a path was recorded twice after the mark, the earlier
        // record answers.
        if (finished_[i].window == mark.window && comparable_path(finished_[i].file) == wanted) {
            return finished_[i].site_name;
        }
    }
    return {};
}

std::vector<DownloadEntry> entries_among(const std::vector<DownloadEntry>& entries,
                                         const std::vector<fs::path>& files) {
    std::set<fs::path> wanted;
    for (const fs::path& file : files) {
        wanted.insert(comparable_path(file));
    }
    std::vector<DownloadEntry> kept;
    for (const DownloadEntry& entry : entries) {
        // Resolved paths serve only for the comparison; the kept entries retain the spelling of
        // the snapshot.
        if (wanted.contains(comparable_path(entry.path))) {
            kept.push_back(entry);
        }
    }
    return kept;
}

void StabilityTracker::observe_download(const DownloadEntry& entry, std::uint64_t now_ms) {
    // The first sight of a path starts its clock at `now_ms`; for a known path try_emplace leaves
    // the record as it is.
    auto [found, added] =
        seen_.try_emplace(entry.path, Seen{entry.size, entry.modified_ms, now_ms});
    if (added) {
        return;
    }
    Seen& seen = found->second;
    // Any difference restarts the clock, even a smaller size or an older time. With an interval of
    // 1500, a file first seen at 1000 and seen changed at 1800 is stable from 3300 on, not from
    // 2500.
    if (seen.size != entry.size || seen.modified_ms != entry.modified_ms) {
        seen = Seen{entry.size, entry.modified_ms, now_ms};
    }
}

bool StabilityTracker::is_download_stable(const fs::path& path, std::uint64_t now_ms) const {
    // The lookup is needed because ms_until_stable also answers 0 for a path it does not know.
    return seen_.contains(path) && ms_until_stable(path, now_ms) == 0;
}

std::uint64_t StabilityTracker::ms_until_stable(const fs::path& path, std::uint64_t now_ms) const {
    const auto found = seen_.find(path);
    if (found == seen_.end()) {
        return 0;
    }
    const std::uint64_t since = found->second.last_change_ms;
    // Unsigned subtraction would wrap to a huge value if the clock went back, and the file would
    // count as stable at once.
    const std::uint64_t elapsed = now_ms > since ? now_ms - since : 0;
    // With an interval of 1500 and 500 elapsed, 1000 remain. An interval of 0 makes a file stable
    // at its first observation.
    return elapsed >= interval_ms_ ? 0 : interval_ms_ - elapsed;
}

CandidateResolution resolve_download_candidates(const std::vector<DownloadEntry>& stable_entries) {
    // The kind starts as Pending, which is what an empty list keeps.
    CandidateResolution verdict;
    verdict.entries = stable_entries;
    if (stable_entries.size() == 1) {
        verdict.kind = CandidateResolution::Kind::Resolved;
    } else if (stable_entries.size() > 1) {
        verdict.kind = CandidateResolution::Kind::Ambiguous;
    }
    return verdict;
}

answers::WatchedFile watched_file_from_entry(const DownloadEntry& entry, bool stable) {
    // The strings replace bytes that are not UTF-8, so for such a name the text no longer leads
    // back to the file.
    return answers::WatchedFile{file_name_string(entry.path),
                                file_name_string(entry.path.filename()), entry.size,
                                entry.modified_ms, stable};
}

answers::DownloadResolution download_resolution_answer(const DownloadResolution& resolution) {
    const CandidateResolution& verdict = resolution.verdict;
    answers::DownloadResolution answer;
    answer.status = status_text(verdict.kind);
    if (verdict.kind == CandidateResolution::Kind::Resolved) {
        // Resolved comes with exactly one entry, so front() exists. The flag is true because the
        // verdict was formed from stable entries alone.
        answer.resolved = watched_file_from_entry(verdict.entries.front(), true);
    }
    if (verdict.kind == CandidateResolution::Kind::Ambiguous) {
        for (const DownloadEntry& entry : verdict.entries) {
            answer.candidates.push_back(watched_file_from_entry(entry, true));
        }
    }
    // This list is filled whatever the verdict, so files still being written show up here with
    // their flag false.
    for (const NewDownload& file : resolution.new_files) {
        answer.new_files.push_back(watched_file_from_entry(file.entry, file.stable));
    }
    return answer;
}

core::Result<std::uint64_t, std::string> start_download_watch(
    const std::string& dir, std::optional<std::uint64_t> stable_ms, DownloadWatchSlot& watch) {
    const fs::path folder(dir);
    auto snapshot = snapshot_download_dir(folder);
    if (!snapshot) {
        return core::err(std::move(snapshot).error());
    }
    DownloadBaseline baseline = download_baseline(*snapshot);
    // Counted before the baseline is moved into the watch.
    const std::uint64_t count = baseline.size();

    // The lock is taken only after the folder has been listed, so a slow folder does not hold up a
    // poll during a start.
    auto held = watch.lock();
    if (!held) {
        return core::err(std::string(kPoisonedLockText));
    }
    DownloadWatch& state = **held;
    state.dir = folder;
    state.baseline = std::move(baseline);
    // A new tracker drops the observations of the previous watch, so a file that is new again has
    // to prove itself stable from the start.
    state.tracker = StabilityTracker(stable_ms.value_or(kDefaultStableMs));
    return count;
}

core::Result<DownloadResolution, std::string> poll_download_watch(DownloadWatchSlot& watch,
                                                                  std::uint64_t now_ms) {
    auto held = watch.lock();
    if (!held) {
        return core::err(std::string(kPoisonedLockText));
    }
    DownloadWatch& state = **held;
    if (!state.dir) {
        return core::err(std::string(kWatchNotStartedText));
    }
    auto snapshot = snapshot_download_dir(*state.dir);
    if (!snapshot) {
        return core::err(std::move(snapshot).error());
    }

    DownloadResolution resolution;
    std::vector<DownloadEntry> stable;
    for (const DownloadEntry& entry : new_download_entries(*snapshot, state.baseline)) {
        // Observing comes before asking, so that a change seen in this poll already resets the
        // clock. With an interval of 1500, an unchanged file polled at 10000, 11000 and 11500 is
        // reported unstable twice and then stable.
        state.tracker.observe_download(entry, now_ms);
        const bool is_stable = state.tracker.is_download_stable(entry.path, now_ms);
        if (is_stable) {
            stable.push_back(entry);
        }
        resolution.new_files.push_back(NewDownload{entry, is_stable});
    }
    resolution.verdict = resolve_download_candidates(stable);
    return resolution;
}

void register_download_watch_commands(CommandDispatcher& dispatcher, AppState& state,
                                      std::function<std::uint64_t()> now_ms) {
    // An empty function selects the system clock; passing one lets the caller control the time
    // that stability is measured by.
    if (!now_ms) {
        now_ms = [] {
            return static_cast<std::uint64_t>(unix_ms_at(std::chrono::system_clock::now()));
        };
    }
    DownloadWatchSlot* watch = &state.download_watch;

    dispatcher.bind<commands::StartDownloadWatch>(
        [watch](const command_args::DownloadWatch& args) -> Answered<commands::StartDownloadWatch> {
            auto count = start_download_watch(args.dir, args.stable_ms, *watch);
            if (!count) {
                return core::err(std::move(count).error());
            }
            return std::size_t{*count};
        });
    dispatcher.bind<commands::PollDownloadWatch>(
        [watch, now = std::move(now_ms)](
            const json_walk::NoArgs&) -> Answered<commands::PollDownloadWatch> {
            // The clock is read before the poll waits for the lock, so the time can be older than
            // one that a competing poll has already recorded; the tracker then counts no time as
            // passed.
            auto resolution = poll_download_watch(*watch, now());
            if (!resolution) {
                return core::err(std::move(resolution).error());
            }
            return download_resolution_answer(*resolution);
        });
}

}  // namespace vellumtrack::app

// Kills a child process at random moments while it runs the HiNotes run and the re-summary run
// over a real ledger and real folders, then checks what the kill left and what a run to the end
// makes of it: every note ends once with exactly one complete file of each kind (the one the
// ledger records), no user file is touched, and nothing that was received (an export, an engine's
// answer) is asked for again. VT_CRASH_KILLS sets the number of kills and VT_CRASH_SECONDS the
// time they may take on a slow or busy machine, 0 for no limit (scripts/crash-soak.sh runs many);
// VT_CRASH_SEED repeats a reported run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "note_run.hpp"
#include "output_file.hpp"
#include "pipeline_fakes.hpp"
#include "resummarize_run.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

namespace fs = std::filesystem;

struct CrashNote {
    std::string id;
    std::string label;
    std::string title;
};

// Two notes share a title with each other and with a file the user already has.
const std::vector<CrashNote> kNotes = {
    {"n1", "20250101-090000 rec.hda", "Same"},   {"n2", "20250102-090000 rec.hda", "Same"},
    {"n3", "20250103-090000 rec.hda", "会議 3"}, {"n4", "20250104-090000 rec.hda", "Note 4"},
    {"n5", "20250105-090000 rec.hda", "Note 5"}, {"n6", "20250106-090000 rec.hda", "Note 6"},
};
const std::string kUserText = "the user's own file\n";

// "<kind> <id> <token>" and enough lines after it that a write takes a while.
std::string output_content(const std::string& kind, const std::string& id,
                           const std::string& token) {
    std::string content = kind + " " + id + " " + token + "\n";
    for (int line = 0; line < 600; ++line) {
        content += "line " + std::to_string(line) + " of " + id + " " + token + "\n";
    }
    return content;
}

// What a complete output file says about itself: kind, note id and token; none for anything else.
struct Header {
    std::string kind;
    std::string id;
    std::string token;
};

std::optional<Header> complete_output(const std::string& content) {
    std::istringstream in(content.substr(0, content.find('\n')));
    Header header;
    in >> header.kind >> header.id >> header.token;
    if (header.token.empty() || content != output_content(header.kind, header.id, header.token)) {
        return std::nullopt;
    }
    return header;
}

// Every export and engine call the child makes, appended before the answer is handed over, so
// that the log survives the kill.
class CallLog {
  public:
    explicit CallLog(fs::path path) : path_(std::move(path)) {}

    std::string record(const std::string& kind, const std::string& id) {
        const std::string token =
            std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
        const std::string line = kind + " " + id + " " + token + "\n";
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::_Exit(4);
        }
        ::close(fd);
        return token;
    }

    // The token of each note's last call of a kind.
    std::map<std::pair<std::string, std::string>, std::string> last_calls() const {
        std::map<std::pair<std::string, std::string>, std::string> last;
        std::istringstream in(testing::slurp(path_));
        std::string kind;
        std::string id;
        std::string token;
        while (in >> kind >> id >> token) {
            last[{kind, id}] = token;
        }
        return last;
    }

  private:
    fs::path path_;
};

class CrashDriver : public HiNotesDriver {
  public:
    explicit CrashDriver(CallLog& log) : log_(log) {}

    DriverResult<NoteListing> list_notes(const KnownNoteIds&, const StopSignal&) override {
        NoteListing listed;
        for (const CrashNote& note : kNotes) {
            listed.notes.push_back({note.id, note.label});
        }
        return listed;
    }
    DriverResult<NoteDetail> open_note_by_id(const std::string& note_id) override {
        return NoteDetail{title_of(note_id), NotePhase::Summarized};
    }
    Status<AutomationError> start_generation(const std::string&, const std::string&,
                                             const std::string&, const std::string&) override {
        return {};
    }
    DriverResult<std::string> wait_generation_complete(const std::string& note_id) override {
        return title_of(note_id);
    }
    DriverResult<ExportedNote> export_note(const std::string& note_id,
                                           const std::string&) override {
        const std::string token = log_.record("txt", note_id);
        return ExportedNote{output_content("txt", note_id, token), title_of(note_id)};
    }

  private:
    static std::string title_of(const std::string& note_id) {
        for (const CrashNote& note : kNotes) {
            if (note.id == note_id) {
                return note.title;
            }
        }
        return note_id;
    }

    CallLog& log_;
};

// Answers for the note whose export it is given as the prompt.
class CrashEngine : public ResummaryClient {
  public:
    explicit CrashEngine(CallLog& log) : log_(log) {}

    Result<std::string, ResummaryError> resummarize(const std::string&, const std::string& prompt,
                                                    const std::string&) override {
        const auto header = complete_output(prompt);
        if (!header) {
            return err(ResummaryError{ResummaryError::Kind::Other, "not an export"});
        }
        const std::string token = log_.record("md", header->id);
        return output_content("md", header->id, token);
    }

    Result<ProbeAnswer, ResummaryError> probe(const std::string&) override { return ProbeAnswer{}; }

  private:
    CallLog& log_;
};

class SystemTime : public Clock {
  public:
    std::int64_t now_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::string local_stamp() override { return "20250110-120000"; }
};

struct Folders {
    fs::path ledger;
    fs::path out;
    fs::path md;
    fs::path log;
};

// The child's whole life: runs until every note is completed, then ends with 0.
[[noreturn]] void run_child(const Folders& folders) {
    auto ledger = open_ledger(folders.ledger.string());
    if (!ledger) {
        std::cerr << ledger_error_message(ledger.error()) << std::endl;
        std::_Exit(2);
    }
    CallLog log(folders.log);
    CrashDriver driver(log);
    CrashEngine engine(log);
    SystemTime clock;
    testing::StopFlag stop;
    testing::RecordingProgress progress;
    const ResummaryTemplate prompt{"t", "t", "", "{{transcript}}"};
    for (int pass = 0; pass < 20; ++pass) {
        auto hinotes = run_notes(driver, *ledger, clock, folders.out, {"t", "l", "m"}, 100,
                                 "{{会議タイトル}}", stop, progress);
        auto resummary = resummarize_notes(engine, *ledger, clock, folders.md, "{{会議タイトル}}",
                                           prompt, "model", stop, progress);
        if (!hinotes || !resummary) {
            std::cerr << (hinotes ? ledger_error_message(resummary.error())
                                  : run_notes_error_message(hinotes.error()))
                      << std::endl;
            std::_Exit(2);
        }
        auto records = ledger->list_note_records();
        if (records && records->size() == kNotes.size() &&
            std::all_of(records->begin(), records->end(), [](const NoteRecord& record) {
                return record.state == NoteState::Completed;
            })) {
            std::_Exit(0);
        }
    }
    std::_Exit(3);
}

// In memory where the system offers it: a kill ends the process, not the machine, so what the
// page cache holds is what counts, and the runs are not slowed down by flushes to a disk.
std::string crash_folder_base() {
    return fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/"
                                                                           : ::testing::TempDir();
}

class CrashBench {
  public:
    CrashBench() : folder_(crash_folder_base()) {
        folders_ = {folder_ / "ledger.sqlite3", folder_ / "out", folder_ / "md",
                    folder_ / "calls.log"};
        fs::create_directories(folders_.out);
        fs::create_directories(folders_.md);
        testing::put(folders_.out / "Same.txt", kUserText);
        testing::put(folders_.md / "Same.md", kUserText);
    }

    // Starts a child and, unless `kill_after` is none, kills it then. Answers whether the kill
    // met the child still at work.
    bool run(std::optional<std::chrono::microseconds> kill_after) {
        const pid_t child = ::fork();
        if (child == 0) {
            run_child(folders_);
        }
        EXPECT_GT(child, 0);
        if (kill_after) {
            std::this_thread::sleep_for(*kill_after);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && kill_after) {
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child ended with status " << status;
        return false;
    }

    // What any moment may leave: at most one complete file per note and kind, each recorded in
    // the ledger as written or as about to be; leftovers only of a recorded write.
    void check_after_kill() { check(false); }

    // After a run to the end: every note completed with exactly its two recorded files, and the
    // content of each is the first one the ledger ever held, asked for once.
    void check_finished() { check(true); }

  private:
    void check(bool finished) {
        auto ledger = open_ledger(folders_.ledger.string());
        ASSERT_TRUE(ledger.ok());
        auto records = ledger->list_note_records();
        ASSERT_TRUE(records.ok());
        if (finished) {
            ASSERT_EQ(records->size(), kNotes.size());
        }
        std::map<std::pair<std::string, std::string>, fs::path> files;  // (kind, id) -> file
        std::set<fs::path> leftovers;
        for (const fs::path& folder : {folders_.out, folders_.md}) {
            const std::string kind = folder == folders_.out ? "txt" : "md";
            for (const auto& entry : fs::directory_iterator(folder)) {
                const fs::path path = entry.path();
                const std::string name = path.filename().string();
                if (name == "Same." + kind) {
                    EXPECT_EQ(testing::slurp(path), kUserText) << "a user file was overwritten";
                    continue;
                }
                if (path.extension() == "." + std::string(kTempExtension)) {
                    leftovers.insert(path);
                    continue;
                }
                const auto header = complete_output(testing::slurp(path));
                ASSERT_TRUE(header && header->kind == kind) << "incomplete or stray file " << path;
                const auto [_, first] = files.emplace(std::pair{kind, header->id}, path);
                EXPECT_TRUE(first)
                    << "a second " << kind << " file of " << header->id << ": " << path;
            }
        }

        std::set<fs::path> pending_temps;
        for (const NoteRecord& record : *records) {
            if (finished) {
                EXPECT_EQ(record.state, NoteState::Completed) << record.note_id;
            }
            auto pending = ledger->pending_output(record.note_id);
            ASSERT_TRUE(pending.ok());
            if (*pending) {
                pending_temps.insert(temp_sibling(fs::path((*pending)->path)));
                observe(fs::path((*pending)->path).extension() == ".txt" ? "txt" : "md",
                        record.note_id, (*pending)->content);
            }
            for (const auto& [kind, recorded] :
                 {std::pair{std::string("txt"), record.export_txt_path},
                  std::pair{std::string("md"), record.resummary_md_path}}) {
                const auto file = files.find({kind, record.note_id});
                if (recorded) {
                    ASSERT_NE(file, files.end()) << "recorded but missing: " << *recorded;
                    EXPECT_EQ(file->second, fs::path(*recorded));
                    observe(kind, record.note_id, testing::slurp(file->second));
                } else if (file != files.end()) {
                    // Moved into place but not yet recorded: the ledger holds its name.
                    ASSERT_TRUE(*pending) << "unrecorded file " << file->second;
                    EXPECT_EQ(file->second, fs::path((*pending)->path));
                }
                EXPECT_TRUE(!finished || recorded) << kind << " of " << record.note_id;
            }
        }
        for (const fs::path& leftover : leftovers) {
            EXPECT_TRUE(!finished && pending_temps.contains(leftover))
                << "leftover temporary file " << leftover;
        }
        if (finished) {
            const auto last_calls = CallLog(folders_.log).last_calls();
            for (const auto& [key, path] : files) {
                const auto header = complete_output(testing::slurp(path));
                EXPECT_EQ(header->token, last_calls.at(key))
                    << key.first << " of " << key.second << " was asked for after it was received";
                EXPECT_EQ(header->token, first_seen_.at(key))
                    << key.first << " of " << key.second << " was replaced";
            }
        }
    }

    // The first content the ledger held for a note's output; it must be the one that stays.
    void observe(const std::string& kind, const std::string& id, const std::string& content) {
        const auto header = complete_output(content);
        ASSERT_TRUE(header.has_value());
        const auto [seen, first] = first_seen_.emplace(std::pair{kind, id}, header->token);
        EXPECT_TRUE(first || seen->second == header->token)
            << kind << " of " << id << " was asked for again after the ledger had it";
    }

    testing::TempFolder folder_;
    Folders folders_;
    std::map<std::pair<std::string, std::string>, std::string> first_seen_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(CrashSafety, RandomKillsLeaveOneCompleteFileOfEachKindAndAskForNothingTwice) {
    const std::uint64_t wanted = env_number("VT_CRASH_KILLS", 60);
    const std::chrono::seconds budget(env_number("VT_CRASH_SECONDS", 40));
    const std::uint64_t seed = env_number("VT_CRASH_SEED", std::random_device{}());
    SCOPED_TRACE("VT_CRASH_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);

    // How long a whole run takes here decides where the kills may fall.
    const auto started = std::chrono::steady_clock::now();
    {
        CrashBench bench;
        bench.run(std::nullopt);
        bench.check_finished();
    }
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::uniform_int_distribution<std::int64_t> moment(0, whole.count());

    std::uint64_t kills = 0;
    const auto within_budget = [&] {
        return budget.count() == 0 || std::chrono::steady_clock::now() - started < budget;
    };
    while (kills < wanted && !::testing::Test::HasFailure() && (kills == 0 || within_budget())) {
        CrashBench bench;
        for (int attempt = 0; attempt < 8 && kills < wanted && within_budget(); ++attempt) {
            if (!bench.run(std::chrono::microseconds(moment(random)))) {
                break;  // the child finished first
            }
            ++kills;
            bench.check_after_kill();
        }
        bench.run(std::nullopt);
        bench.check_finished();
    }
    std::cout << kills << " kills over runs of about " << whole.count() / 1000 << " ms"
              << std::endl;
}

}  // namespace
}  // namespace vellumtrack::core

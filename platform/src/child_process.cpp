/*
 * Starts child processes with posix_spawn, carries their standard streams through pipes, and ends
 * and reaps them. ChildProcess::start turns a command into C strings, pipe ends and spawn
 * settings, then hands this process's pipe ends to the new object. Feeding and reading move a
 * descriptor out of the object into a detached thread, and readers answer through a future. poll
 * looks at the child without reaping it, wait_for and kill_tree build on that, and release does
 * the reaping when the object is destroyed or assigned over. run_to_end joins these steps into one
 * bounded run.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vellumtrack::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string system_text(int code) {
    return std::generic_category().message(code);
}

// Setting the descriptor to -1 makes a second call harmless, and keeps a number the system has
// since given to another file from being closed.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool holds_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// For a child ended by a signal, si_status holds the signal number, so it is dropped: an end by
// SIGKILL gives no code rather than 9, which would read as an exit with code 9.
ChildExit exit_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return ChildExit{info.si_status};
    }
    return ChildExit{std::nullopt};
}

// The child's end and this process's end of one standard stream; both close on exec, so that no
// other child started meanwhile keeps this one's pipes open.
struct StreamEnds {
    int child = -1;
    int parent = -1;

    ~StreamEnds() {
        close_fd(child);
        close_fd(parent);
    }
};

// Gives 0 or an errno value. For a null stream both ends stay -1, and add_stream opens the null
// device in the child instead.
int open_stream(ChildStream kind, bool is_input, StreamEnds& ends) {
    if (kind == ChildStream::Null) {
        return 0;
    }
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return errno;
    }
    // pipe2 puts the reading end first. The child reads its input, so it takes fds[0] there; for
    // output and error it writes, and takes fds[1].
    ends.child = is_input ? fds[0] : fds[1];
    ends.parent = is_input ? fds[1] : fds[0];
    return 0;
}

// Owns the two libc objects that posix_spawn reads. They may hold memory of their own, so a copy
// is ruled out: it would be destroyed twice.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    // Records a step that the child carries out before the program starts. The copy that dup2
    // makes on 0, 1 or 2 doesn't close on exec, while the original pipe end does, so the program
    // keeps the stream under its standard number alone.
    int add_stream(int target, ChildStream kind, int child_end) {
        if (kind == ChildStream::Pipe) {
            return ::posix_spawn_file_actions_adddup2(&actions_, child_end, target);
        }
        return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    // A group of its own; default signal handling and nothing blocked, whatever this process set.
    int set_attributes() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // Group 0 means a new group whose id is the child's own process id; kill_tree relies on
        // this when it signals -pid_.
        if (int rc = ::posix_spawnattr_setpgroup(&attributes_, 0); rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) {
            return rc;
        }
        // The values set above take effect through these flags; without them posix_spawn would
        // ignore all three.
        return ::posix_spawnattr_setflags(&attributes_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// A child that exits without reading its input makes the write fail with EPIPE; the signal that
// comes with it must not end this process, so it is blocked here and taken back afterwards.
void write_all(int fd, const std::string& text) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n >= 0) {
            // A write may take less than it was given: if 60 of 100 bytes went out, the next round
            // sends 40 from offset 60.
            written += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            if (errno == EPIPE) {
                // The blocked signal is now pending for this thread. Waiting for it with a zero
                // timeout removes it, and returns at once if there is none.
                const timespec no_wait{};
                ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
            }
            break;
        }
    }
}

// Runs on the thread that read_stream starts. The chunk given to the observer points into a buffer
// that the next read overwrites, so it is valid only during the call.
std::string read_all(int fd, const ChildProcess::ChunkObserver& on_chunk) {
    std::string data;
    try {
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
                data.append(chunk);
                if (on_chunk) {
                    try {
                        on_chunk(chunk);
                    } catch (...) {
                        // The observer's trouble is its own; the stream is still read whole.
                    }
                }
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    } catch (...) {
        // Out of memory: what was read so far goes out.
    }
    return data;
}

// The inherited environment with the command's variables set over it; empty when the command sets
// none, so that the child simply inherits. Nullopt: a variable the system could not carry.
std::optional<std::vector<std::string>> child_environment(const ChildCommand& command) {
    std::vector<std::string> entries;
    if (command.environment.empty()) {
        return entries;
    }
    for (const auto& [name, value] : command.environment) {
        // A name holding "=" would be split in the wrong place: "A=B" with value "c" becomes
        // "A=B=c", which the child reads as A with value "B=c".
        if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
            holds_nul(value)) {
            return std::nullopt;
        }
    }
    // Compares whole names up to the first "=", so setting PATH drops an inherited "PATH=/bin" but
    // keeps "PATHX=1".
    const auto overridden = [&command](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::any_of(command.environment.begin(), command.environment.end(),
                           [name](const auto& variable) { return variable.first == name; });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : command.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers lead into the given strings, which must outlive them and stay unchanged. The null
// pointer at the end is how the system finds where the list stops.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

core::Result<ChildProcess, std::string> ChildProcess::start(const ChildCommand& command) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(command.program.string());
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    // The system reads each as a C string: a NUL would silently cut it to a different one.
    if (command.program.empty() || std::any_of(argv_texts.begin(), argv_texts.end(), holds_nul)) {
        return core::err(system_text(EINVAL));
    }
    auto environment_texts = child_environment(command);
    if (!environment_texts) {
        return core::err(system_text(EINVAL));
    }

    // Closes what is left in it on each way out. After a successful spawn that is the child's
    // ends: if this process kept a writing end open, its own readers would never see the end of
    // the stream.
    std::array<StreamEnds, 3> ends;
    const std::array<ChildStream, 3> kinds{command.input, command.output, command.error};
    SpawnSetup setup;
    for (int target = 0; target < 3; ++target) {
        const auto index = static_cast<std::size_t>(target);
        if (int rc = open_stream(kinds[index], target == 0, ends[index]); rc != 0) {
            return core::err(system_text(rc));
        }
        if (int rc = setup.add_stream(target, kinds[index], ends[index].child); rc != 0) {
            return core::err(system_text(rc));
        }
    }
    if (int rc = setup.set_attributes(); rc != 0) {
        return core::err(system_text(rc));
    }

    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(*environment_texts);

    pid_t pid = -1;
    // With no variables of the command's own, envp holds just the closing null pointer and would
    // give the child an empty environment, so environ is passed instead.
    const int rc =
        ::posix_spawn(&pid, argv_texts.front().c_str(), setup.actions(), setup.attributes(),
                      argv.data(), command.environment.empty() ? environ : envp.data());
    if (rc != 0) {
        return core::err(system_text(rc));
    }
    ChildProcess child;
    child.pid_ = pid;
    // Taking each end out leaves -1 behind, so the cleanup of the local ends doesn't close a
    // descriptor the child object now owns.
    child.input_fd_ = std::exchange(ends[0].parent, -1);
    child.output_fd_ = std::exchange(ends[1].parent, -1);
    child.error_fd_ = std::exchange(ends[2].parent, -1);
    return child;
}

// The source is left with no process id and no descriptors, so its destructor neither ends nor
// reaps the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exit_(other.exit_),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      error_fd_(std::exchange(other.error_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this check, assigning an object to itself would end its own child in release.
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        exit_ = other.exit_;
        input_fd_ = std::exchange(other.input_fd_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        error_fd_ = std::exchange(other.error_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    close_fd(input_fd_);
    close_fd(output_fd_);
    close_fd(error_fd_);
    if (pid_ <= 0 || reaped_) {
        return;
    }
    // A child known to have ended is only reaped, and processes it left running are not touched; a
    // caller who wants them gone calls kill_tree first. If poll fails, the child is treated as
    // still running.
    if (auto state = poll(); !state || !state->has_value()) {
        kill_tree();
    }
    int status = 0;
    // Reaping frees the process id for reuse, so it comes after the last signal, and the id is
    // forgotten right after.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    pid_ = -1;
}

core::Status<std::string> ChildProcess::feed_input(std::string text) {
    // The thread gets the descriptor and the text but no pointer to this object, which may
    // therefore be moved or destroyed while the writing goes on.
    int fd = std::exchange(input_fd_, -1);
    try {
        std::thread([fd, text = std::move(text)]() {
            write_all(fd, text);
            ::close(fd);
        }).detach();
    } catch (const std::system_error& error) {
        ::close(fd);
        return core::err(error.code().message());
    }
    return {};
}

core::Result<std::future<std::string>, std::string> ChildProcess::read_stream(
    int& stream_fd, ChunkObserver on_chunk) {
    const int fd = std::exchange(stream_fd, -1);
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> content = promise->get_future();
    try {
        // The thread shares ownership of the promise, so it can still deliver when the caller has
        // dropped the future. The descriptor is closed before the value is set: once the future is
        // ready, the stream is closed too.
        std::thread([fd, promise, on_chunk = std::move(on_chunk)]() {
            std::string data = read_all(fd, on_chunk);
            ::close(fd);
            promise->set_value(std::move(data));
        }).detach();
    } catch (const std::system_error& error) {
        ::close(fd);
        return core::err(error.code().message());
    }
    return content;
}

core::Result<std::future<std::string>, std::string> ChildProcess::read_output(
    ChunkObserver on_chunk) {
    return read_stream(output_fd_, std::move(on_chunk));
}

core::Result<std::future<std::string>, std::string> ChildProcess::read_error() {
    return read_stream(error_fd_, {});
}

// WNOWAIT leaves the ended child unreaped until this object goes: its id, and with it the id of
// its group, cannot be given to another process meanwhile, so ending the group stays safe.
core::Result<std::optional<ChildExit>, std::string> ChildProcess::poll() {
    // The first end seen is kept, so later calls give the same answer without asking the system.
    if (exit_) {
        return exit_;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return core::err(system_text(errno));
        }
    }
    // With WNOHANG, waitid also succeeds when the child is still running; the process id left at
    // zero in the cleared info tells that case apart.
    if (info.si_pid == 0) {
        return std::optional<ChildExit>();
    }
    exit_ = exit_of(info);
    return exit_;
}

// Polls about every 10 ms, with the last sleep cut to the time left: a limit of 25 ms looks at
// about 0, 10, 20 and 25 ms. A limit of zero or less still polls once.
core::Result<std::optional<ChildExit>, std::string> ChildProcess::wait_for(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        auto state = poll();
        if (!state || state->has_value()) {
            return state;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            return state;
        }
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(milliseconds(10), deadline - now));
    }
}

void ChildProcess::kill_tree() {
    // The guard matters for more than tidiness: with an id of -1, the second kill below would
    // signal every process this one may signal.
    if (pid_ <= 0 || reaped_) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    // The child's end was already recorded, so the signals were for the rest of its group and
    // there is nothing to wait for.
    if (exit_) {
        return;
    }
    siginfo_t info{};
    int rc = 0;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0) {
        exit_ = exit_of(info);
    }
}

core::Result<FinishedChild, std::string> run_to_end(const std::filesystem::path& program,
                                                    std::vector<std::string> args,
                                                    milliseconds limit, milliseconds output_grace) {
    return run_to_end(ChildCommand{program, std::move(args)}, limit, output_grace);
}

core::Result<FinishedChild, std::string> run_to_end(ChildCommand command, milliseconds limit,
                                                    milliseconds output_grace) {
    command.input = ChildStream::Null;
    command.output = ChildStream::Pipe;
    command.error = ChildStream::Pipe;
    auto child = ChildProcess::start(command);
    if (!child) {
        return core::err(std::move(child).error());
    }
    // Both readers start before the wait. A child that writes more than a pipe holds would
    // otherwise block on its output and run into the limit. On a failure here or below, the
    // child's destructor ends it.
    auto output = child->read_output();
    if (!output) {
        return core::err(std::move(output).error());
    }
    auto error = child->read_error();
    if (!error) {
        return core::err(std::move(error).error());
    }
    auto ended = child->wait_for(limit);
    if (!ended) {
        child->kill_tree();
        return core::err(std::move(ended).error());
    }
    FinishedChild finished;
    finished.exit = *ended;
    // The exit stays empty even though kill_tree learns how the child ended, which is how the
    // caller recognises a run cut short.
    if (!finished.exit) {
        child->kill_tree();
    }
    // Both streams share one deadline, and the lambda holds it by reference, so moving it below
    // gives both a second grace period. Apart from ending the child, a run thus takes at most
    // about `limit` plus twice `output_grace`.
    auto deadline = steady_clock::now() + output_grace;
    const auto ready = [&deadline](std::future<std::string>& content) {
        return content.wait_until(deadline) == std::future_status::ready;
    };
    if (!ready(*output) || !ready(*error)) {
        // Left-behind processes still hold the pipes; a process that escaped the group may go on
        // holding them, so the reading is bounded once more.
        child->kill_tree();
        deadline = steady_clock::now() + output_grace;
    }
    // A stream still open after the second period yields an empty string, not the part read so
    // far; its thread keeps reading by itself.
    finished.output = ready(*output) ? output->get() : std::string();
    finished.error = ready(*error) ? error->get() : std::string();
    return finished;
}

}  // namespace vellumtrack::platform

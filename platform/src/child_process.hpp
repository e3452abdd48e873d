// Child processes started by path with piped or null standard streams. Each child leads a process
// group of its own, so that it can be ended together with every process it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace vellumtrack::platform {

enum class ChildStream {
    Null,  // the null device
    Pipe,  // a pipe to this process
};

struct ChildCommand {
    std::filesystem::path program;  // started as it is; no search along PATH
    std::vector<std::string> args;  // without the program itself
    ChildStream input = ChildStream::Null;
    ChildStream output = ChildStream::Null;
    ChildStream error = ChildStream::Null;
    // Name and value of variables set in the child over the inherited environment.
    std::vector<std::pair<std::string, std::string>> environment = {};
};

struct ChildExit {
    std::optional<int> code;  // none when a signal ended the child

    bool success() const { return code == 0; }
};

// Inherits the environment (but for the command's own variables) and the current folder. Move-only;
// not for use from two threads at once, but the stream threads it starts run on by themselves.
class ChildProcess {
  public:
    // Failure: the system's error text (a program, argument or variable holding a NUL byte, or a
    // variable name that is empty or holds "=", is refused).
    static core::Result<ChildProcess, std::string> start(const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is ended with its group first; a child is never left behind
    // unwaited.
    ~ChildProcess();

    int id() const { return pid_; }

    // Each starts one thread that owns the stream from then on and is never joined; a stream that
    // is not piped, or was taken already, is a programming error. Failure: the thread could not
    // be started (the stream is then closed).
    //
    // Writes the whole text, then closes the child's input. A child that stops reading early is
    // no error.
    core::Status<std::string> feed_input(std::string text);
    // The whole stream up to its end; a read error ends it with what was read until then.
    // `on_chunk`, when given, sees each piece as it arrives, on the reading thread; what it throws
    // is dropped.
    using ChunkObserver = std::function<void(std::string_view chunk)>;
    core::Result<std::future<std::string>, std::string> read_output(ChunkObserver on_chunk = {});
    core::Result<std::future<std::string>, std::string> read_error();

    // Never waits: none while the child runs. Failure: the system's error text.
    core::Result<std::optional<ChildExit>, std::string> poll();
    // As poll, looking again until the child has ended or `limit` has passed.
    core::Result<std::optional<ChildExit>, std::string> wait_for(std::chrono::milliseconds limit);

    // Ends the child and what is left of its group, then waits until the child has ended. Also
    // ends processes the child left running after it ended itself. Failures are ignored.
    void kill_tree();

  private:
    ChildProcess() = default;
    core::Result<std::future<std::string>, std::string> read_stream(int& fd,
                                                                    ChunkObserver on_chunk);
    void release();

    int pid_ = -1;
    bool reaped_ = false;
    std::optional<ChildExit> exit_;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
};

// A whole run: null input, both outputs read to their ends.
struct FinishedChild {
    std::optional<ChildExit> exit;  // none when the run was cut short at its limit
    std::string output;
    std::string error;
};

// Starts the program and waits at most `limit` for it to end, then ends its tree. Output still
// held open by processes the child left behind is awaited for at most `output_grace`, after which
// those processes are ended. Failure: the child could not be started or watched. The command's
// streams are replaced: null input, both outputs piped.
core::Result<FinishedChild, std::string> run_to_end(ChildCommand command,
                                                    std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds output_grace);
core::Result<FinishedChild, std::string> run_to_end(const std::filesystem::path& program,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds output_grace);

}  // namespace vellumtrack::platform

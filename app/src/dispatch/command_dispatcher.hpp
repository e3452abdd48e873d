// The dispatcher between pages and command bodies, apart from any window toolkit: the framework
// hands over each invocation (name, JSON payload, a way to answer) and runs the tasks it is given;
// the dispatcher finds the command, reads its arguments in order, runs the body inline or as a
// task and answers exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "command_args.hpp"
#include "command_table.hpp"
#include "result.hpp"

namespace vellumtrack::app {

// A body's failure that escaped as an exception; the rest is the exception's text.
inline constexpr std::string_view kCommandFailedPrefix = "コマンドの実行に失敗しました: ";

// One answer to the page: a resolution with a JSON value, or a rejection whose value is the error
// text as a JSON string. `json` is compact JSON text.
struct CommandReply {
    bool resolved = true;
    std::string json;
};

// Sends at most one reply however often and from however many copies it is asked; later answers
// are dropped. Copies may travel to other threads.
class Responder {
  public:
    explicit Responder(std::function<void(CommandReply)> send);

    void resolve(std::string json);
    void reject(std::string_view error_text);
    bool answered() const;

  private:
    struct Channel {
        std::function<void(CommandReply)> send;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<Channel> channel_;
};

// A body's result: its answer as compact JSON text ("null" for none), or its error text.
using CommandResult = core::Result<std::string, std::string>;

// "null" on success, else the error text.
CommandResult null_or_error(core::Status<std::string> status);

using CommandBody = std::function<CommandResult(const CommandArgs&)>;

// Starts a function as a task on the asynchronous runtime and returns at once.
using TaskRunner = std::function<void(std::function<void()>)>;

class CommandDispatcher {
  public:
    explicit CommandDispatcher(TaskRunner run_task);

    // Gives a command of the table its body, replacing any earlier one; false for a name the
    // table lacks. Done while the program starts, before the first dispatch.
    bool set_body(std::string_view name, CommandBody body);
    bool has_body(std::string_view name) const;

    // Handled (true): the responder answers exactly once, before this returns for an inline
    // command, when the task ends for a task command. Not handled (false): no command of that
    // exact name has a body; nothing is answered and the framework answers "Command {} not found".
    // Called on the main thread.
    bool dispatch(std::string_view name, const nlohmann::ordered_json& payload,
                  Responder responder) const;
    // The same for arguments read already (read_command_args_json), which the command's task
    // shares rather than copies.
    bool dispatch_read(std::string_view name, std::shared_ptr<const CommandArgs> args,
                       Responder responder) const;

  private:
    struct Entry {
        const CommandInfo* info;
        CommandBody body;
    };

    TaskRunner run_task_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vellumtrack::app

// The dispatcher between pages and command bodies, apart from any window toolkit: the framework
// hands over each invocation (name, JSON payload, a way to answer) and runs the tasks it is given;
// the dispatcher finds the command, reads its arguments into the struct its declaration names,
// runs the body inline or as a task, writes the body's typed answer and answers exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "command_args.hpp"
#include "commands.hpp"
#include "result.hpp"
#include "settings_json.hpp"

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

// A command's outcome: its answer as compact JSON text ("null" for none), or its error text.
using CommandResult = core::Result<std::string, std::string>;

// The answer as the page reads it, written by the walk; an answer type that writes itself is
// found beside its declaration.
template <class T>
std::string answer_text(const T& answer) {
    using json_walk::write_page;
    std::string text;
    write_page(answer, text);
    return text;
}

// What a body of `Cmd` gives back: its answer or its error text; a command that answers nothing
// may give a plain status.
template <class Cmd>
using Answered = core::Result<typename Cmd::Answer, std::string>;

// Binds a body's result to the page's text.
template <class Cmd, class R>
CommandResult written_result(R result) {
    if (!result) {
        return core::err(std::move(result).error());
    }
    if constexpr (std::is_same_v<R, core::Status<std::string>>) {
        static_assert(std::is_same_v<typename Cmd::Answer, json_walk::Nothing>,
                      "only a command that answers nothing may give a plain status");
        return std::string("null");
    } else {
        static_assert(std::is_same_v<R, Answered<Cmd>>, "the body answers the declared type");
        return answer_text(*result);
    }
}

// A bound body as the dispatcher keeps it: from the arguments its command's reader made to the
// answer's text or the rejection.
using CommandBody = std::function<CommandResult(const ReadArgs& args)>;

// Starts a function as a task on the asynchronous runtime and returns at once.
using TaskRunner = std::function<void(std::function<void()>)>;

class CommandDispatcher {
  public:
    explicit CommandDispatcher(TaskRunner run_task);

    // Gives a declared command its body, replacing any earlier one. The body takes the declared
    // arguments and gives the declared answer (or, answering nothing, a status). Done while the
    // program starts, before the first dispatch.
    template <class Cmd, class Body>
    void bind(Body body) {
        bind_entry(Cmd::name, Cmd::runs, [body = std::move(body)](const ReadArgs& read) {
            // Made by the reader of the same declaration, so the cast holds.
            const auto& args = dynamic_cast<const ReadArgsOf<typename Cmd::Args>&>(read).args;
            return written_result<Cmd>(body(args));
        });
    }
    template <class Cmd>
    bool has_body() const {
        return entries_.find(Cmd::name) != entries_.end();
    }

    // Handled (true): the responder answers exactly once, before this returns for an inline
    // command, when the task ends for a task command. Not handled (false): no command of that
    // exact name has a body; nothing is answered and the framework answers "Command {} not found".
    // Called on the main thread, with a payload the program itself made.
    bool dispatch(std::string_view name, const nlohmann::ordered_json& payload,
                  Responder responder) const;
    // The same for arguments read already (read_declared_args), which the command's task shares
    // rather than copies.
    bool dispatch_read(std::string_view name, std::shared_ptr<const ReadArgs> args,
                       Responder responder) const;

  private:
    struct Entry {
        CommandRuns runs;
        CommandBody body;
    };

    void bind_entry(std::string_view name, CommandRuns runs, CommandBody body);

    TaskRunner run_task_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vellumtrack::app

#include "command_dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "settings_json.hpp"

namespace vellumtrack::app {

namespace {

// Runs the body and answers; nothing thrown gets past it, so no answer is
// ever lost to an exception and none escapes into the framework's callbacks.
void run_command(const CommandBody& body, const ReadArgs& args, Responder& responder) {
    try {
        auto result = body(args);
        if (result) {
            responder.resolve(std::move(result).value());
        } else {
            responder.reject(result.error());
        }
    } catch (const std::exception& error) {
        responder.reject(std::string(kCommandFailedPrefix) + error.what());
    } catch (...) {
        responder.reject(std::string(kCommandFailedPrefix) + "不明なエラー");
    }
}

}  // namespace

Responder::Responder(std::function<void(CommandReply)> send)
    : channel_(std::make_shared<Channel>()) {
    channel_->send = std::move(send);
}

void Responder::resolve(std::string json) {
    if (!channel_->answered.exchange(true)) {
        channel_->send(CommandReply{true, std::move(json)});
    }
}

void Responder::reject(std::string_view error_text) {
    if (!channel_->answered.exchange(true)) {
        channel_->send(CommandReply{false, core::compact_json(std::string(error_text))});
    }
}

bool Responder::answered() const {
    return channel_->answered.load();
}

CommandDispatcher::CommandDispatcher(TaskRunner run_task) : run_task_(std::move(run_task)) {}

void CommandDispatcher::bind_entry(std::string_view name, CommandRuns runs, CommandBody body) {
    entries_.insert_or_assign(std::string(name), Entry{runs, std::move(body)});
}

bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::ordered_json& payload,
                                 Responder responder) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    // Read as a page's text is, so that the program's own calls meet the same reading.
    auto args = read_declared_args(name, core::compact_json(payload));
    if (!args) {
        responder.reject(args.error());
        return true;
    }
    return dispatch_read(name, std::move(args).value(), std::move(responder));
}

bool CommandDispatcher::dispatch_read(std::string_view name, std::shared_ptr<const ReadArgs> args,
                                      Responder responder) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    const Entry& entry = found->second;
    if (entry.runs == CommandRuns::Inline) {
        run_command(entry.body, *args, responder);
        return true;
    }
    // The task owns everything it uses; the dispatcher may be gone by the time it runs.
    try {
        run_task_([body = entry.body, args = std::move(args), responder]() mutable {
            run_command(body, *args, responder);
        });
    } catch (const std::exception& error) {
        responder.reject(std::string(kCommandFailedPrefix) + error.what());
    }
    return true;
}

const CommandInfo* find_command(std::string_view name) {
    const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                    [name](const CommandInfo& info) { return info.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace vellumtrack::app

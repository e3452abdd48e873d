#include "command_dispatcher.hpp"

#include <exception>
#include <utility>

#include "settings_json.hpp"

namespace vellumtrack::app {

namespace {

// Reads the arguments, runs the body and answers; nothing thrown gets past it, so no answer is
// ever lost to an exception and none escapes into the framework's callbacks.
void run_command(const CommandBody& body, const CommandArgs& args, Responder& responder) {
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

CommandResult null_or_error(core::Status<std::string> status) {
    if (!status) {
        return core::err(std::move(status).error());
    }
    return std::string("null");
}

CommandDispatcher::CommandDispatcher(TaskRunner run_task) : run_task_(std::move(run_task)) {}

bool CommandDispatcher::set_body(std::string_view name, CommandBody body) {
    const CommandInfo* info = find_command(name);
    if (info == nullptr) {
        return false;
    }
    entries_.insert_or_assign(std::string(name), Entry{info, std::move(body)});
    return true;
}

bool CommandDispatcher::has_body(std::string_view name) const {
    return entries_.find(name) != entries_.end();
}

bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::ordered_json& payload,
                                 Responder responder) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    auto args = read_command_args(*found->second.info, payload);
    if (!args) {
        responder.reject(args.error());
        return true;
    }
    return dispatch_read(name, std::make_shared<const CommandArgs>(std::move(args).value()),
                         std::move(responder));
}

bool CommandDispatcher::dispatch_read(std::string_view name,
                                      std::shared_ptr<const CommandArgs> args,
                                      Responder responder) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    const Entry& entry = found->second;
    if (entry.info->runs == CommandRuns::Inline) {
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

}  // namespace vellumtrack::app

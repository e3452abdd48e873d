// The commands that pages may invoke: each name, where its body runs, and the argument keys it
// reads from the payload in reading order. The application handle and the shared state are
// supplied by the program itself and never read from the payload.
#pragma once

#include <string_view>
#include <vector>

namespace vellumtrack::app {

enum class CommandRuns {
    Inline,  // on the calling (main) thread, answered before the dispatch returns
    Task,    // as a task of the asynchronous runtime, answered when the task ends
};

enum class ArgType {
    Text,
    Boolean,
    OptionalBoolean,
    OptionalText,
    OptionalUnsigned,  // unsigned 64-bit
    Settings,          // the AppSettings object in the settings file's JSON form
    Schedule,          // the ScheduleSettings object
};

struct ArgumentInfo {
    std::string_view key;
    ArgType type;
};

struct CommandInfo {
    std::string_view name;
    CommandRuns runs;
    std::vector<ArgumentInfo> args;
};

const std::vector<CommandInfo>& command_table();

// Exact match, letter case included; nullptr when no command bears the name.
const CommandInfo* find_command(std::string_view name);

}  // namespace vellumtrack::app

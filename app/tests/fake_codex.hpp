// A stand-in for the Codex tool: a /bin/sh script that answers "--version", "login status" and
// "exec" as each test scripts it, and leaves traces of what it was asked beside itself.
#pragma once

#include <filesystem>
#include <string>

#include "process_test_support.hpp"
#include "test_support.hpp"

namespace vellumtrack::app::testing {

// The text as one single-quoted shell word.
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Shell lines that print one JSON event each.
inline std::string print_line(const std::string& json) {
    return "printf '%s\\n' " + shell_quoted(json) + "\n";
}
inline std::string agent_message(const std::string& text) {
    return print_line(R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text +
                      R"("}})");
}
inline std::string turn_completed() {
    return print_line(R"({"type":"turn.completed","usage":{"input_tokens":1}})");
}
inline std::string turn_failed(const std::string& message) {
    return print_line(R"({"type":"turn.failed","error":{"message":")" + message + R"("}})");
}
inline std::string agent_answer(const std::string& text) {
    return agent_message(text) + turn_completed();
}

// Starts "sleep 300" that shares the tool's streams, leaves its id in "grand-pid" and waits.
inline const std::string kHangWithGrandchild =
    "sleep 300 & echo $! > \"$here/grand-pid.tmp\"; mv \"$here/grand-pid.tmp\" "
    "\"$here/grand-pid\"; wait\n";

struct FakeCodex {
    std::string version = "echo 'codex-cli 0.46.0'\n";
    std::string login = "echo 'Logged in using ChatGPT'\n";
    std::string exec = agent_answer("再要約の結果");
};

// Writes `folder/name`. Each exec run first leaves its arguments (one a line) in "exec-args",
// its whole input in "exec-stdin" and its id in "exec-pid"; each login run leaves "login-ran".
inline std::filesystem::path write_fake_codex(const std::filesystem::path& folder,
                                              const FakeCodex& fake,
                                              const std::string& name = "codex") {
    const std::filesystem::path path = folder / name;
    platform::testing::write_script(path,
                                    "here=$(dirname \"$0\")\n"
                                    "case \"$1\" in\n"
                                    "--version)\n" +
                                        fake.version +
                                        ";;\n"
                                        "login)\n"
                                        ": > \"$here/login-ran\"\n" +
                                        fake.login +
                                        ";;\n"
                                        "exec)\n"
                                        "printf '%s\\n' \"$@\" > \"$here/exec-args\"\n"
                                        "cat > \"$here/exec-stdin\"\n"
                                        "echo $$ > \"$here/exec-pid\"\n" +
                                        fake.exec + ";;\nesac\n");
    return path;
}

}  // namespace vellumtrack::app::testing

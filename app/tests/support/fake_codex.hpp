// A stand-in for the Codex tool: a /bin/sh script that answers "--version", "login status" and
// "exec" as each test scripts it, and leaves traces of what it was asked beside itself.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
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

// The events the real tool prints for every request that gets as far as sending: the thread and
// the turn, a WebSocket retry and the fall-back to HTTPS.
inline std::string request_prelude() {
    return print_line(R"({"type":"thread.started","thread_id":"t-1"})") +
           print_line(R"({"type":"turn.started"})") +
           print_line(R"j({"type":"error","message":"Reconnecting... 1/5 (stream closed)"})j") +
           print_line(
               R"({"type":"item.completed","item":{"id":"i0","type":"error","message":"Falling )"
               R"(back from WebSockets to HTTPS transport. stream closed"}})");
}

// A request the real tool gives up on: its prelude, the error event and "turn.failed" with the
// message, exit 1.
inline std::string real_failed_turn(const std::string& message) {
    const std::string text = nlohmann::json(message).dump();
    return request_prelude() + print_line(R"({"type":"error","message":)" + text + "}") +
           print_line(R"({"type":"turn.failed","error":{"message":)" + text + "}}") + "exit 1\n";
}

// The real tool offline: it reports that it waits for the network, again and again, and never
// ends by itself.
inline const std::string kOfflineTool =
    print_line(R"({"type":"thread.started","thread_id":"t-1"})") +
    print_line(R"({"type":"turn.started"})") +
    print_line(R"j({"type":"error","message":"Reconnecting... 1/5 (failed to lookup address )j"
               R"j(information: Name or service not known)"})j") +
    "while :; do\n" +
    print_line(R"j({"type":"error","message":"Reconnecting... waiting for network (Connection )j"
               R"j(failed: error sending request)"})j") +
    "sleep 1\ndone\n";

// The real tool failing before it sends anything: no JSON, the reason on an "Error:" line.
inline std::string fails_before_sending(const std::string& reason) {
    return "echo 'Reading prompt from stdin...' >&2\nprintf 'Error: %s\\n' " +
           shell_quoted(reason) + " >&2\nexit 1\n";
}

// Starts "sleep 300" that shares the tool's streams, leaves its id in "grand-pid" and waits. The
// id is written in one line at once and before anything else is started, so that even a short
// limit finds it written.
inline const std::string kHangWithGrandchild = "sleep 300 & echo $! > \"$here/grand-pid\"; wait\n";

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
                                    "here=${0%/*}\n"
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

// The interpreter of a tool installed through a Node version manager, standing in for `node`
// under a name that no PATH of the machine holds.
inline const std::string kFakeNodeName = "vt-test-node";

// A Codex install as nvm, fnm or volta lay it out: `codex` is a script for the interpreter, which
// lies beside it (unless `with_interpreter` is false), in a folder that PATH does not name. Each
// run leaves the PATH it got in "seen-path".
inline std::filesystem::path write_version_manager_codex(const std::filesystem::path& folder,
                                                         FakeCodex fake,
                                                         bool with_interpreter = true) {
    const std::string record_path = "printf '%s' \"$PATH\" > \"$here/seen-path\"\n";
    fake.version = record_path + fake.version;
    fake.login = record_path + fake.login;
    fake.exec = record_path + fake.exec;
    const std::filesystem::path codex = write_fake_codex(folder, fake);
    std::string script = core::testing::slurp(codex);
    script.replace(0, script.find('\n'), "#!/usr/bin/env " + kFakeNodeName);
    core::testing::put(codex, script);
    if (with_interpreter) {
        platform::testing::write_script(folder / kFakeNodeName, "exec /bin/sh \"$@\"");
    }
    return codex;
}

}  // namespace vellumtrack::app::testing

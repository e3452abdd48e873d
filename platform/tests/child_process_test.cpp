/*
 * Runs real shell children to check how ChildProcess and run_to_end start, feed, read, time and
 * kill processes. The first group drives a ChildProcess step by step, while the RunToEnd group
 * leaves the whole run to one call. Scripts that leave a grandchild behind write its id to a file
 * in a temporary folder, and the test then watches that process disappear. The waits of 20 seconds
 * are ceilings for a slow machine, not expected durations.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process_test_support.hpp"
#include "test_support.hpp"

namespace vellumtrack::platform {
namespace {

using namespace std::chrono_literals;
using core::testing::TempFolder;
using testing::eventually;
using testing::process_gone;
using testing::read_pid_file;
using testing::write_script;

// The streams default to Null, so each test opens only the pipes it is about.
ChildCommand shell(const std::string& script, ChildStream input = ChildStream::Null,
                   ChildStream output = ChildStream::Null, ChildStream error = ChildStream::Null) {
    return {"/bin/sh", {"-c", script}, input, output, error};
}

// "sleep 300" in the background; its id lands in `pid_file` once it runs.
std::string background_sleep(const TempFolder& temp) {
    // The id is written under another name and then renamed, so a reader finds either no file or a
    // complete id. The sleep of 300 seconds far outlasts the tests' waits: if it is gone,
    // something ended it.
    const std::string file = (temp / "pid").string();
    return "sleep 300 & echo $! > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'";
}

TEST(ChildProcess, FeedsTheInputAndReadsBothOutputsPastThePipeBuffers) {
    // This is 1 MiB, and the script adds 300000 bytes on the error output; both exceed the usual
    // 64 KiB of a Linux pipe. If feeding blocked, or one output were read only after the other,
    // child and test would wait for each other forever.
    const std::string input(1 << 20, 'x');
    auto child =
        ChildProcess::start(shell("cat; head -c 300000 /dev/zero >&2; exit 7", ChildStream::Pipe,
                                  ChildStream::Pipe, ChildStream::Pipe));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->feed_input(input).ok());
    auto output = child->read_output();
    auto error = child->read_error();
    ASSERT_TRUE(output.ok() && error.ok());

    auto ended = child->wait_for(20s);
    ASSERT_TRUE(ended.ok()) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 7);
    // Readiness is asserted before get(), which would otherwise block without limit on a reader
    // that never finishes.
    ASSERT_EQ(output->wait_for(20s), std::future_status::ready);
    EXPECT_EQ(output->get(), input);
    ASSERT_EQ(error->wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error->get().size(), 300000u);
}

TEST(ChildProcess, TellsHowTheChildEnded) {
    struct Case {
        std::string script;
        std::optional<int> code;
    };
    // In the last case the shell kills itself with a signal, so there is no exit code to tell and
    // the optional stays empty.
    const std::vector<Case> cases = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -KILL $$", std::nullopt},
    };
    for (const Case& c : cases) {
        auto child = ChildProcess::start(shell(c.script));
        ASSERT_TRUE(child.ok()) << child.error();
        auto ended = child->wait_for(20s);
        ASSERT_TRUE(ended.ok() && ended->has_value()) << c.script;
        EXPECT_EQ((*ended)->code, c.code) << c.script;
        // An empty optional does not equal 0, so the killed child is expected to be no success.
        EXPECT_EQ((*ended)->success(), c.code == 0) << c.script;
        // Asking again answers the same without waiting.
        auto again = child->poll();
        ASSERT_TRUE(again.ok() && again->has_value());
        EXPECT_EQ((*again)->code, c.code);
    }
}

TEST(ChildProcess, AnswersTheSystemsTextWhenItCannotStart) {
    TempFolder temp;
    const auto plain = temp / "not-executable";
    core::testing::put(plain, "#!/bin/sh\nexit 0\n");
    struct Case {
        ChildCommand command;
        std::string error;
    };
    // The expected texts are the C library's English ones, so this relies on the process running
    // without another message language. The explicit lengths 3 and 11 keep the NUL and what
    // follows it in the string; a plain literal would end before it.
    const std::vector<Case> cases = {
        {{temp / "missing", {}}, "No such file or directory"},
        {{plain, {}}, "Permission denied"},
        {{temp.path(), {}}, "Permission denied"},
        {{"", {}}, "Invalid argument"},
        // A NUL would cut the argument short into another one.
        {{"/bin/echo", {std::string("a\0b", 3)}}, "Invalid argument"},
        {{std::string("/bin/echo\0x", 11), {}}, "Invalid argument"},
        // A variable the environment block cannot hold as given.
        {{"/bin/true", {}, {}, {}, {}, {{"A=B", "x"}}}, "Invalid argument"},
        {{"/bin/true", {}, {}, {}, {}, {{"", "x"}}}, "Invalid argument"},
        {{"/bin/true", {}, {}, {}, {}, {{"A", std::string("x\0y", 3)}}}, "Invalid argument"},
    };
    for (const Case& c : cases) {
        auto child = ChildProcess::start(c.command);
        ASSERT_FALSE(child.ok()) << c.command.program;
        EXPECT_EQ(child.error(), c.error) << c.command.program;
    }
}

TEST(ChildProcess, AChildThatNeverReadsItsInputDoesNotHurtThisProcess) {
    // The shell closes its input at once, and 4 MiB cannot fit into the pipe. Writing to a pipe
    // without a reader raises SIGPIPE, which by default would end this test process.
    auto child = ChildProcess::start(shell("exec 0<&-; exit 0", ChildStream::Pipe));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->feed_input(std::string(4 << 20, 'y')).ok());
    auto ended = child->wait_for(20s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
    EXPECT_EQ((*ended)->code, 0);
    // The writer meets a closed pipe; this process must still be here to run the next check.
    auto next = ChildProcess::start(shell("exit 0"));
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->wait_for(20s).ok());
}

TEST(ChildProcess, PipesOfOneChildAreNotInheritedByAnother) {
    // cat ends only when each write end of its input is closed. Had the bystander inherited one,
    // cat would never see the end and the output would not become ready.
    auto reader = ChildProcess::start(shell("cat", ChildStream::Pipe, ChildStream::Pipe));
    ASSERT_TRUE(reader.ok()) << reader.error();
    // Started while the first child's pipes are open; must not keep any end of them.
    auto bystander = ChildProcess::start(shell("sleep 300"));
    ASSERT_TRUE(bystander.ok()) << bystander.error();

    ASSERT_TRUE(reader->feed_input("through").ok());
    auto output = reader->read_output();
    ASSERT_TRUE(output.ok());
    ASSERT_EQ(output->wait_for(20s), std::future_status::ready);
    EXPECT_EQ(output->get(), "through");
    // The bystander must still be running here; had it ended, any pipe end it held would be closed
    // and the check above would prove nothing.
    EXPECT_FALSE(bystander->poll()->has_value());
}

TEST(ChildProcess, KillTreeEndsTheChildAndEveryProcessItStarted) {
    TempFolder temp;
    // `wait` keeps the shell alive beside its sleep, so there is a running child and a running
    // grandchild to kill.
    auto child = ChildProcess::start(shell(background_sleep(temp) + "; wait"));
    ASSERT_TRUE(child.ok()) << child.error();
    const long grandchild = read_pid_file(temp / "pid");
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(process_gone(grandchild));

    const auto started = std::chrono::steady_clock::now();
    child->kill_tree();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto ended = child->poll();
    ASSERT_TRUE(ended.ok() && ended->has_value()) << "the child has ended when kill_tree returns";
    EXPECT_EQ((*ended)->code, std::nullopt);
    // The grandchild is not this process's own child to wait for, so its end may show a moment
    // later.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    child->kill_tree();  // again: nothing left, nothing happens
}

TEST(ChildProcess, KillTreeAfterTheChildEndedEndsWhatItLeftBehind) {
    TempFolder temp;
    // The shell exits while its sleep goes on, so kill_tree is called when only the leftover is
    // still running.
    auto child = ChildProcess::start(shell(background_sleep(temp) + "; exit 0"));
    ASSERT_TRUE(child.ok()) << child.error();
    auto ended = child->wait_for(20s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
    const long leftover = read_pid_file(temp / "pid");
    ASSERT_FALSE(process_gone(leftover));

    child->kill_tree();
    EXPECT_EQ((*child->poll())->code, 0) << "the child's own ending is kept";
    EXPECT_TRUE(eventually([&] { return process_gone(leftover); }));
}

TEST(ChildProcess, DroppingARunningChildEndsItsTree) {
    TempFolder temp;
    long pid = 0;
    long grandchild = 0;
    {
        auto child = ChildProcess::start(shell(background_sleep(temp) + "; wait"));
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->id();
        grandchild = read_pid_file(temp / "pid");
        // The move must hand the running child over: `moved` and the emptied `child` are both
        // destroyed at the end of this block, and the tree is expected to end there, not at the
        // move.
        ChildProcess moved = std::move(child).value();
        EXPECT_EQ(moved.id(), pid);
    }
    EXPECT_TRUE(process_gone(pid)) << "reaped when dropped";
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(RunToEnd, CollectsBothOutputsAndTheExit) {
    // `read x` would wait on an input that gives neither data nor an end, so finishing also shows
    // that the child does not hang on its input.
    auto run = run_to_end("/bin/sh", {"-c", "read x; echo out; echo err >&2; exit 4"}, 20s, 5s);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->exit.has_value());
    EXPECT_EQ(run->exit->code, 4);
    EXPECT_EQ(run->output, "out\n");
    EXPECT_EQ(run->error, "err\n");
}

TEST(RunToEnd, SetsTheCommandsVariablesOverTheInheritedOnes) {
    ::setenv("VT_TEST_INHERITED", "kept", 1);
    ::setenv("VT_TEST_REPLACED", "old", 1);
    // The count on the error output expects a single VT_TEST_REPLACED, not the old and the new one
    // side by side.
    ChildCommand command{"/bin/sh",
                         {"-c",
                          "printf '%s|%s|%s' \"$VT_TEST_INHERITED\" "
                          "\"$VT_TEST_REPLACED\" \"$VT_TEST_ADDED\"; env | "
                          "grep -c '^VT_TEST_REPLACED=' >&2"}};
    // The value `a=b c` checks that an equals sign and a blank are allowed in a value, though not
    // in a name as far as the equals sign goes.
    command.environment = {{"VT_TEST_REPLACED", "new"}, {"VT_TEST_ADDED", "a=b c"}};
    auto run = run_to_end(command, 20s, 5s);
    ::unsetenv("VT_TEST_INHERITED");
    ::unsetenv("VT_TEST_REPLACED");
    // The variables are unset before this ASSERT, which leaves the test on failure and would keep
    // them set for later tests.
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->output, "kept|new|a=b c");
    EXPECT_EQ(run->error, "1\n");
}

TEST(RunToEnd, EndsARunThatOutlastsItsLimit) {
    TempFolder temp;
    const auto started = std::chrono::steady_clock::now();
    // The script writes, then waits on its sleep past the limit of 2 seconds. The run counts as
    // answered, without an exit, and the output written before the limit is kept.
    auto run =
        run_to_end("/bin/sh", {"-c", "echo early; " + background_sleep(temp) + "; wait"}, 2s, 5s);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(run->exit.has_value());
    EXPECT_EQ(run->output, "early\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(eventually([&] { return process_gone(read_pid_file(temp / "pid")); }));
}

TEST(RunToEnd, EndsLeftBehindProcessesThatHoldTheOutputOpen) {
    TempFolder temp;
    const auto started = std::chrono::steady_clock::now();
    // The shell ends at once, but the sleep inherited its outputs and holds them open, so reading
    // to the end would take 300 seconds. The check for 10 seconds lies below that and below the
    // limit of 20, so waiting out either fails the test.
    auto run = run_to_end("/bin/sh", {"-c", background_sleep(temp) + "; echo done"}, 20s, 300ms);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->exit.has_value());
    EXPECT_EQ(run->exit->code, 0);
    EXPECT_EQ(run->output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(eventually([&] { return process_gone(read_pid_file(temp / "pid")); }));
}

TEST(RunToEnd, AnswersTheStartFailure) {
    // A program that cannot start makes the call itself fail, unlike a shell, which would answer
    // with exit code 127.
    auto run = run_to_end("/nonexistent/codex", {"--version"}, 1s, 1s);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "No such file or directory");
}

}  // namespace
}  // namespace vellumtrack::platform

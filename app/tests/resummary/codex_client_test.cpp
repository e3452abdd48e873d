#include "codex_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine_messages.hpp"
#include "fake_codex.hpp"
#include "pipeline_fakes.hpp"
#include "run_state.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ResummaryError;
using Kind = ResummaryError::Kind;
using core::testing::slurp;
using core::testing::TempFolder;
using platform::testing::eventually;
using platform::testing::process_gone;
using platform::testing::read_pid_file;

// What an answer should be: the text, or the error's kind and detail.
using Expected = std::variant<std::string, ResummaryError>;

// A failed ASSERT leaves only this helper, not the test that called it, so a table loop goes on to
// its next case. The label is what tells the cases apart in the output.
void expect_answer(const core::Result<std::string, ResummaryError>& answer,
                   const Expected& expected, const std::string& label) {
    if (const auto* text = std::get_if<std::string>(&expected)) {
        ASSERT_TRUE(answer.ok()) << label << ": " << answer.error().message;
        EXPECT_EQ(*answer, *text) << label;
        return;
    }
    const auto& error = std::get<ResummaryError>(expected);
    ASSERT_FALSE(answer.ok()) << label << ": answered " << *answer;
    EXPECT_EQ(answer.error().kind, error.kind) << label;
    EXPECT_EQ(answer.error().message, error.message) << label;
    // Evidence is read through resummary_error_evidence on both sides, because some expected
    // errors name only a kind and a message and leave the evidence unset.
    EXPECT_EQ(core::resummary_error_evidence(answer.error()), core::resummary_error_evidence(error))
        << label << ": what it shows";
}

// A refused key or a lost sign-in, mended with `codex login`.
const ResummaryError kSignedOut{Kind::Auth, std::string(kCodexLoginRemedyText)};

// A failure that proves nothing by itself.
ResummaryError other(std::string_view message) {
    return {Kind::Other, std::string(message), core::FailureEvidence::Unproven};
}

// A failure of the tool or the service, which every note would meet alike.
ResummaryError engine(std::string_view message) {
    return {Kind::Other, std::string(message), core::FailureEvidence::Service};
}

// A failure about this request alone.
ResummaryError own(std::string_view message) {
    return {Kind::Other, std::string(message), core::FailureEvidence::AboutNote};
}

// This and kOffline share Kind::Connection. They differ in text and in evidence: a dropped stream
// proves nothing by itself, while being offline counts against the service.
const ResummaryError kStreamDropped{Kind::Connection, std::string(kCodexStreamDroppedText),
                                    core::FailureEvidence::Unproven};
const ResummaryError kOffline{Kind::Connection, std::string(kCodexOfflineText),
                              core::FailureEvidence::Service};

TEST(CodexStdin, TrimsBothTextsAndJoinsThemWithOneBlankLine) {
    struct Case {
        std::string instructions, prompt, input;
    };
    // The ideographic space U+3000 counts as blank at the edges. When one side trims to nothing
    // the joining blank line goes too, so "指示\n" with a tab gives just "指示", and two blank sides
    // give an empty input. Blank lines inside a text stay, as "a\n\nb" shows.
    const std::vector<Case> cases = {
        {"  指示です \n", "本文です\n", "指示です\n\n本文です"},
        {"", " \u3000本文\n", "本文"},
        {"指示\n", "\t", "指示"},
        {" ", "\u3000", ""},
        {"a\n\nb", "c", "a\n\nb\n\nc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_codex_stdin(c.instructions, c.prompt), c.input) << c.instructions;
    }
}

TEST(CodexExecArgs, AddTheTrimmedModelOnlyWhenThereIsOne) {
    // The lists are compared as whole vectors, so order counts as well as content: a new or moved
    // option in codex_exec_args has to be mirrored here.
    const std::vector<std::string> fixed = {"exec",
                                            "--json",
                                            "--ephemeral",
                                            "--skip-git-repo-check",
                                            "--ignore-user-config",
                                            "--ignore-rules",
                                            "-s",
                                            "read-only",
                                            "--color",
                                            "never",
                                            "-c",
                                            "project_doc_max_bytes=0"};
    struct Case {
        std::string model;
        std::vector<std::string> tail;
    };
    // The model option goes between the fixed part and -C. A model of blanks alone counts as none,
    // so no -m with an empty value is passed.
    const std::vector<Case> cases = {
        {"", {"-C", "/data/codex-workdir"}},
        {" \u3000 ", {"-C", "/data/codex-workdir"}},
        {"  gpt-5-codex \n", {"-m", "gpt-5-codex", "-C", "/data/codex-workdir"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = fixed;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(codex_exec_args(c.model, "/data/codex-workdir"), expected) << c.model;
    }
}

TEST(CodexEvents, TheLaterTurnEndDecidesAndTheLastAgentMessageIsTheAnswer) {
    const std::string first =
        R"({"type":"item.completed","item":{"type":"agent_message","text":"一つ目"}})";
    const std::string second =
        R"({"type":"item.completed","item":{"type":"agent_message","text":"二つ目"}})";
    const std::string completed = R"({"type":"turn.completed"})";
    // This event is used on both sides of a completion. Before one it is forgotten and the message
    // is the answer; after one it turns the same output into a sign-in error.
    const std::string failed_401 =
        R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized"}})";
    struct Case {
        std::string label, output;
        Expected expected;
    };
    // The last line of "only lines to skip" is a completion followed by a second object, so it is
    // not one JSON text and is skipped as a whole. Had it counted, the result would be
    // kCodexEmptyAnswerText, which is what a completion without a usable message gives. Output
    // with no turn end gives kCodexNoResultText even when a message came.
    const std::vector<Case> cases = {
        {"nothing", "", other(kCodexNoResultText)},
        {"only lines to skip",
         "not json\n{}\n{\"type\":5}\n[1]\n   \n{\"type\":\"turn.completed\"} {}\n",
         other(kCodexNoResultText)},
        {"two messages", first + "\n" + second + "\n" + completed + "\n", "二つ目"},
        {"crlf and no final line feed", first + "\r\n" + completed, "一つ目"},
        {"blanks kept",
         R"({"type":"item.completed","item":{"type":"agent_message","text":"  結果 \n"}})"
         "\n" +
             completed,
         "  結果 \n"},
        {"blank message",
         R"({"type":"item.completed","item":{"type":"agent_message","text":" \u3000 "}})"
         "\n" +
             completed,
         other(kCodexEmptyAnswerText)},
        {"no message", completed, other(kCodexEmptyAnswerText)},
        {"other items are no answer",
         R"({"type":"item.completed","item":{"type":"reasoning","text":"考え中"}})"
         "\n"
         R"({"type":"item.completed","item":{"type":"agent_message","text":7}})"
         "\n" +
             completed,
         other(kCodexEmptyAnswerText)},
        {"failure forgotten", failed_401 + "\n" + first + "\n" + completed, "一つ目"},
        {"failure after completion", first + "\n" + completed + "\n" + failed_401, kSignedOut},
        {"failure without error", R"({"type":"turn.failed"})", engine(kCodexUnknownFailureText)},
        {"failure message not a text", R"({"type":"turn.failed","error":{"message":5}})",
         engine(kCodexUnknownFailureText)},
        {"message but no turn end", first, other(kCodexNoResultText)},
    };
    for (const Case& c : cases) {
        expect_answer(parse_codex_events(c.output), c.expected, c.label);
    }
}

// The kinds come first, usage limits before the rest; then what every request would meet is the
// service's failure, a refusal of this request is the note's, and an overloaded service, a
// dropped stream or a text not known prove nothing by themselves.
TEST(CodexFailure, UsageLimitsComeFirstThenAuthThenConnectionThenWhoseFailureItIs) {
    struct Case {
        std::string text;
        ResummaryError expected;
    };
    // Several texts match more than one rule, and the expected error fixes which wins: "401
    // Unauthorized: spend cap reached" is a usage limit, not a sign-in problem. The form matters
    // too. An unavailable model told in plain words is the service's failure, but the same inside
    // a JSON error body is unproven. A blank text is an unknown failure, while words that fit no
    // rule give kCodexFailedText.
    const std::vector<Case> cases = {
        {"You've Hit Your USAGE Limit. Upgrade to Pro", {Kind::UsageLimit, ""}},
        {"401 Unauthorized: spend cap reached", {Kind::UsageLimit, ""}},
        {"You are out of credits", {Kind::UsageLimit, ""}},
        {"exceeded retry limit, last status: 429 Too Many Requests", {Kind::UsageLimit, ""}},
        {"unexpected status 401 Unauthorized", kSignedOut},
        {"unexpected status 403 Forbidden", {Kind::Auth, ""}},
        {"  Stream disconnected before completion: idle \n", kStreamDropped},
        {"error sending request for url (https://example.invalid/)", kOffline},
        {"Quota exceeded. Check your plan and billing details.", engine(kCodexQuotaText)},
        {"rate limit exceeded: Rate limit reached for gpt-5 in organization org-1",
         engine(kCodexRateLimitText)},
        {"We’re currently experiencing high demand, which may cause temporary errors.",
         other(kCodexBusyText)},
        {"Reconnecting... 5/5 (workspace routing discovery failed)", engine(kCodexWorkspaceText)},
        {"To use Codex with your ChatGPT plan, upgrade to Plus: https://chatgpt.com/explore/plus",
         engine(kCodexPlanText)},
        {"Project `proj_1` does not have access to model `gpt-9`", engine(kModelUnavailableText)},
        {"The requested model 'gpt-9' does not exist.", engine(kModelUnavailableText)},
        {"Not logged in. Run `codex login` or set CODEX_API_KEY.", kSignedOut},
        {" \n\t", engine(kCodexUnknownFailureText)},
        {"Codex ran out of room in the model's context window. Start a new thread or clear "
         "earlier history before retrying.",
         own(kContextTooLongText)},
        // The service's error body as the tool passes it on: only a refusal of this request's
        // size or content is the note's; the rest, whatever its type, proves nothing alone.
        {R"({"error":{"message":"Invalid 'input': too long","type":"invalid_request_error",)"
         R"("param":"input","code":"string_above_max_length"}})",
         own(kContextTooLongText)},
        {R"({"error":{"message":"Your input was flagged","type":"invalid_request_error",)"
         R"("param":null,"code":"invalid_prompt"}})",
         own(kContentRefusedText)},
        {R"({"error":{"message":"Invalid 'input[0]': bad","type":"invalid_request_error"}})",
         other(kCodexRequestRefusedText)},
        {R"({"error":{"message":"Your organization must be verified to stream this model.",)"
         R"("type":"invalid_request_error","param":"stream","code":"unsupported_value"}})",
         other(kStreamingRefusedText)},
        {R"(unexpected status 404 Not Found: {"error":{"message":"The model `gpt-9` does not )"
         R"(exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
         other(kModelUnavailableText)},
        {R"({"error":{"message":"Unsupported parameter: 'reasoning.effort'",)"
         R"("type":"invalid_request_error","param":"reasoning.effort",)"
         R"("code":"unsupported_parameter"}})",
         other(parameter_refused_text("reasoning.effort"))},
        // Never the tool's own words, however long or broken over lines.
        {"\u3000Model Not Found ", other(kCodexFailedText)},
        {"line one\nline two\n" + std::string(5000, 'x'), other(kCodexFailedText)},
    };
    for (const Case& c : cases) {
        // The classifier returns a bare error; core::err wraps it as a failed result so that the
        // shared helper can compare it.
        expect_answer(core::err(classify_codex_failure(c.text)), c.expected, c.text);
    }
}

// The test framework builds a new fixture for each test, so the folder and the stop flag are never
// shared between tests. Within one test they are, and files from an earlier case of a loop can
// still be there for the next.
class CodexClientRun : public ::testing::Test {
  protected:
    // The client's signal holds the same flag as stop_, so a test can end a running call by
    // setting it from another thread.
    CodexCliClient client(const fs::path& executable, CodexExecLimits limits = {}) {
        return CodexCliClient(executable, temp_ / "work", std::make_shared<StopFlagSignal>(stop_),
                              limits);
    }
    // Only the shell text for `exec` is set here; the rest of the fake keeps its defaults. The
    // returned path is what the client is to run.
    fs::path fake(const std::string& exec) {
        testing::FakeCodex script;
        script.exec = exec;
        return testing::write_fake_codex(temp_.path(), script);
    }

    TempFolder temp_;
    // It is shared because both the fixture and the client's signal hold it, and atomic because a
    // test may set it while the client is reading it.
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CodexClientRun, SendsThePromptOnItsInputWithTheArguments) {
    auto answer =
        client(fake(testing::agent_answer("まとめ"))).resummarize(" 指示 ", "本文\n", " m1 ");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, "まとめ");
    EXPECT_EQ(slurp(temp_ / "exec-stdin"), "指示\n\n本文");
    std::string expected_args;
    // The expected list comes from codex_exec_args with the model already trimmed, so this checks
    // that the client trims " m1 " and passes the list on unchanged. What the list holds is
    // checked in the CodexExecArgs test.
    for (const auto& arg : codex_exec_args("m1", temp_ / "work")) {
        expected_args += arg + "\n";
    }
    EXPECT_EQ(slurp(temp_ / "exec-args"), expected_args);
}

TEST_F(CodexClientRun, AnswersFromTheEventStreamWhateverTheExitCode) {
    struct Case {
        std::string label, exec;
        Expected expected;
    };
    // An answer wins over exit code 3, and a reported failure keeps its own kind. The 500000 bytes
    // on the error stream are more than a pipe usually holds, so a client that left them unread
    // while waiting for the tool would block it for good. The octal \377 is never valid UTF-8 and
    // has to come back as U+FFFD rather than spoil the event line.
    const std::vector<Case> cases = {
        {"answer, then a failing exit", testing::agent_answer("結果") + "exit 3\n", "結果"},
        {"auth error", testing::turn_failed("unexpected status 401 Unauthorized") + "exit 1\n",
         kSignedOut},
        {"usage limit", testing::turn_failed("You've hit your usage limit.") + "exit 1\n",
         ResummaryError{Kind::UsageLimit, ""}},
        {"ends without events", "echo 'ignored' >&2\n", other(kCodexNoResultText)},
        {"much on the error stream",
         "head -c 500000 /dev/zero | tr '\\0' e >&2\n" + testing::agent_answer("通った"), "通った"},
        {"bytes that are not UTF-8",
         R"(printf '{"type":"item.completed","item":{"type":"agent_message","text":"a\377b"}}\n')"
         "\n" +
             testing::turn_completed(),
         "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        expect_answer(client(fake(c.exec)).resummarize("s", "p", ""), c.expected, c.label);
    }
}

// Shaped on what the real tool prints: what a failure shows of itself is what the run weighs
// before a note pays an attempt for it.
TEST_F(CodexClientRun, TheRealToolsFailuresShowWhoseTheyAre) {
    using testing::real_failed_turn;
    struct Case {
        std::string label, exec;
        Expected expected;
    };
    // Where the tool ends without events, its exit code and error stream decide. "exit 2" with no
    // words is kCodexNoResultText as a service failure, while the same text after a clean exit, in
    // the test before, is unproven. Exit 127 means that the shell found no command, so it is
    // reported as a failed start with the error stream's line after the prefix. A failed turn with
    // an empty message is an unknown failure.
    const std::vector<Case> cases = {
        {"not signed in",
         testing::fails_before_sending("Not logged in. Run `codex login` or set CODEX_API_KEY."),
         kSignedOut},
        {"home not writable",
         testing::fails_before_sending("failed to initialize in-process app-server client: "
                                       "Read-only file system (os error 30)"),
         engine(kCodexExitFailedText)},
        {"no reason given", "exit 2\n", engine(kCodexNoResultText)},
        {"interpreter missing", "echo \"env: 'node': No such file or directory\" >&2; exit 127\n",
         engine(std::string(kCodexStartFailedPrefix) + "env: 'node': No such file or directory")},
        {"key refused",
         real_failed_turn("unexpected status 401 Unauthorized: Incorrect API key provided: sk-x, "
                          "url: http://127.0.0.1/v1/responses, request id: r1"),
         kSignedOut},
        {"quota", real_failed_turn("Quota exceeded. Check your plan and billing details."),
         engine(kCodexQuotaText)},
        {"rate limit",
         real_failed_turn("exceeded retry limit, last status: 429 Too Many Requests, request id: "
                          "r2"),
         ResummaryError{Kind::UsageLimit, ""}},
        {"server error",
         real_failed_turn(
             "We’re currently experiencing high demand, which may cause temporary errors."),
         other(kCodexBusyText)},
        {"stream dropped",
         real_failed_turn(
             "stream disconnected before completion: stream closed before response.completed"),
         kStreamDropped},
        {"cannot connect", real_failed_turn("error sending request for url (http://127.0.0.1/)"),
         kOffline},
        {"model refused the connection", real_failed_turn(""), engine(kCodexUnknownFailureText)},
        {"note too long for the model",
         real_failed_turn("Codex ran out of room in the model's context window. Start a new "
                          "thread or clear earlier history before retrying."),
         own(kContextTooLongText)},
    };
    for (const Case& c : cases) {
        expect_answer(client(fake(c.exec)).resummarize("s", "p", ""), c.expected, c.label);
    }
    EXPECT_FALSE(fs::exists(temp_ / "login-ran")) << "a local status says nothing of the service";
}

// The service's refusal as the tool passes it on reaches the user as a Japanese text by kind; its
// raw words reach only the log line, on one line and cut short.
TEST_F(CodexClientRun, ARefusalIsShownByKindAndItsRawTextOnlyLoggedWithinBounds) {
    // The text has a real line feed after its first colon and 4000 filler letters, so one input
    // tries both the one-line rule and the length limit. It is still valid JSON, which lets it be
    // recognised as a refused request.
    const std::string raw =
        "{\"error\":\n{\"message\":\"Invalid request: " + std::string(4000, 'x') +
        R"(","type":"invalid_request_error","param":null,"code":null}})";
    ::testing::internal::CaptureStderr();
    auto answer = client(fake(testing::real_failed_turn(raw))).resummarize("s", "p", "");
    // This ends the capture that must begin before the run. It comes before the checks so that
    // their own messages are not swallowed.
    const std::string log = ::testing::internal::GetCapturedStderr();
    expect_answer(answer, other(kCodexRequestRefusedText), "refused");
    // In this raw string \n is a backslash and a letter: the line feed has to be logged in escaped
    // form.
    EXPECT_NE(log.find(R"([resummary] Codex CLI: {"error":\n{"message":"Invalid request: xx)"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The tag, and the mark of the cut with the whole text's length.
    EXPECT_LE(log.size(), kLogLineLimit + 40);
}

// Offline the tool waits for the network for as long as it is left running: it is ended as soon
// as it says so, not at the run's limit, and it takes what it started with it.
TEST_F(CodexClientRun, AToolWaitingForTheNetworkIsEndedAtOnce) {
    CodexExecLimits limits;
    limits.run_limit = 120s;  // reached only when the tool's report goes unheard
    const auto started = std::chrono::steady_clock::now();
    // The background process's id is written to a temporary name and then renamed, so a reader
    // finds either no file or a complete number. The process sleeps for 300 seconds, far longer
    // than the test waits, so it can only be gone early if it was ended.
    expect_answer(client(fake("sleep 300 & echo $! > \"$here/grand-pid.tmp\"; "
                              "mv \"$here/grand-pid.tmp\" \"$here/grand-pid\"\n" +
                              testing::kOfflineTool),
                         limits)
                      .resummarize("s", "p", ""),
                  kOffline, "offline");
    // The bound is half the run limit, so a pass cannot come from the limit having run out, and a
    // slow machine still has plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    const long grandchild = read_pid_file(temp_ / "grand-pid");
    ASSERT_GT(grandchild, 0);
    // The process was started by the tool, not by this program, so it may take a moment to vanish
    // after it is ended; hence the repeated look.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(CodexClientRun, AToolUnderAVersionManagerFindsTheInterpreterBesideIt) {
    testing::FakeCodex script;
    script.exec = testing::agent_answer("まとめ");
    const fs::path codex = testing::write_version_manager_codex(temp_.path(), script);
    expect_answer(client(codex).resummarize("s", "p", ""), "まとめ", "version manager");
    // The tool's search path has to begin with the test's folder. The colon keeps a longer folder
    // name with the same beginning from passing.
    EXPECT_TRUE(slurp(temp_ / "seen-path").starts_with(temp_.path().string() + ":"));
}

TEST_F(CodexClientRun, AToolThatCannotStartIsReportedWithTheSystemsText) {
    // Nothing exists at this path, so the error has to come from starting the process, with the
    // system's own words after the prefix. A missing interpreter gets the same prefix, though
    // there the tool's error stream supplies the words.
    expect_answer(client(temp_ / "no-codex").resummarize("s", "p", ""),
                  engine(std::string(kCodexStartFailedPrefix) + "No such file or directory"),
                  "missing");
}

TEST_F(CodexClientRun, AStopEndsTheWholeProcessTreeAtOnce) {
    const fs::path codex = fake(testing::kHangWithGrandchild);
    // The call below blocks this thread, so the stop has to come from another one. It is set only
    // once the grandchild's id can be read and the process is seen alive; an earlier stop could
    // end the tool before there was a tree to clean up, and the later checks would prove nothing.
    std::thread stopper([&] {
        const long grandchild = read_pid_file(temp_ / "grand-pid");
        EXPECT_FALSE(process_gone(grandchild));
        stop_->store(true);
    });
    const auto answer = client(codex).resummarize("s", "p", "");
    const auto returned = std::chrono::steady_clock::now();
    // The thread has to be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the whole program.
    stopper.join();
    expect_answer(answer, ResummaryError{Kind::Stopped, ""}, "stopped");
    // The tool itself has to be gone by the time the call returns, so it is looked at once. Its
    // grandchild is given time to disappear.
    EXPECT_TRUE(process_gone(read_pid_file(temp_ / "exec-pid")));
    EXPECT_TRUE(eventually([&] { return process_gone(read_pid_file(temp_ / "grand-pid")); }));
    EXPECT_LT(std::chrono::steady_clock::now() - returned, 10s);
}

TEST_F(CodexClientRun, AStopRequestedBeforeTheCallEndsTheChildAtTheFirstLook) {
    // With the flag already set, the call still starts the tool and must end it. The 10 second
    // bound is far below the tool's 300 second sleep, so waiting for it to finish would fail.
    stop_->store(true);
    const auto started = std::chrono::steady_clock::now();
    expect_answer(client(fake("sleep 300\n")).resummarize("s", "p", ""),
                  ResummaryError{Kind::Stopped, ""}, "stopped early");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The limit measures silence: a tool that keeps printing its events is left to work until the
// upper bound, one that prints nothing for the silence limit is ended with all it started.
TEST_F(CodexClientRun, ATimeLimitMeasuresSilenceUpToAnUpperBound) {
    // Eight lines half a second apart take about 4 seconds, twice the silence limit set below. The
    // case can pass only if each line starts the silence count again.
    const std::string every_half_second = "i=0; while [ $i -lt 8 ]; do\n" +
                                          testing::print_line(R"({"type":"turn.started"})") +
                                          "sleep 0.5; i=$((i + 1)); done\n";
    CodexExecLimits limits;
    // Long enough for the hanging tool to have started the process that it leaves behind, and
    // for a line every half second to arrive in time on a loaded machine.
    limits.silence_limit = 2s;
    limits.run_limit = 60s;
    // The expected texts name the limit in seconds, 2 for silence and 3 for the upper bound, so a
    // changed limit needs its text changed too. The last tool prints twice a second without end
    // and is never silent for 2 seconds, which leaves the 3 second bound as the only thing that
    // can end it.
    const struct {
        std::string label, exec;
        std::chrono::milliseconds run_limit;
        Expected expected;
    } cases[] = {
        {"silent", testing::kHangWithGrandchild, 60s,
         other("Codex CLI から 2 秒の間、何も届かなかったため打ち切りました。しばらくしてから再試"
               "行してください。同じノートで繰り返す場合は、設定で別のモデルか再要約エンジンを選"
               "んでください")},
        {"slow but talking", every_half_second + testing::agent_answer("長い会議の要約"), 60s,
         "長い会議の要約"},
        {"talking past the upper bound",
         "sleep 300 & echo $! > \"$here/grand-pid\"\nwhile :; do\n" +
             testing::print_line(R"({"type":"turn.started"})") + "sleep 0.5; done\n",
         3s,
         other("Codex CLI の応答が 3 秒を超えたため打ち切りました。同じノートで繰り返す場合は、設定"
               "で別のモデルか再要約エンジンを選んでください")},
    };
    for (const auto& c : cases) {
        // An id left by the case before would otherwise be checked again, and could pass without
        // saying anything of this case.
        fs::remove(temp_ / "grand-pid");
        limits.run_limit = c.run_limit;
        expect_answer(client(fake(c.exec), limits).resummarize("s", "p", ""), c.expected, c.label);
        // The "slow but talking" tool starts no background process and writes no id, so there is
        // nothing to look for after it.
        if (fs::exists(temp_ / "grand-pid")) {
            EXPECT_TRUE(eventually([&] {
                return process_gone(read_pid_file(temp_ / "grand-pid"));
            })) << c.label;
        }
    }
    EXPECT_FALSE(fs::exists(temp_ / "login-ran"));
}

// A quiet tool shows as waited for until its next line, and never after its run.
TEST_F(CodexClientRun, AQuietToolShowsAsWaitedForUntilItPrintsAgain) {
    CodexExecLimits limits;
    // Each pause well past the sign's time; the sign well past a loaded machine's delays.
    limits.waiting_shown_after = 500ms;
    core::testing::RecordingProgress progress;
    // Built directly because the fixture's helper passes no progress receiver. The client gets a
    // plain pointer, so `progress` is declared first and outlives it.
    CodexCliClient quiet(
        fake(testing::print_line(R"({"type":"turn.started"})") + "sleep 1.5\n" +
             testing::agent_message("要約") + "sleep 1.5\n" + testing::turn_completed()),
        temp_ / "work", std::make_shared<StopFlagSignal>(stop_), limits, &progress);
    auto answer = quiet.resummarize("s", "p", "");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // Each pause is 1.5 seconds, three times the sign's 500 ms, yet shows only one "waiting". The
    // message ends the first wait and the turn's end the second; a further "waiting" at the end
    // would mean that the sign came up after the run.
    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"waiting", "answered", "waiting", "answered"}));
}

// The small question goes down the same path as a note: one `exec` with the same model, a short
// prompt and the probe's limit.
TEST_F(CodexClientRun, TheProbeIsOneShortExecWithTheSameModel) {
    CodexExecLimits limits;
    // Only the probe's limit is set. The silent case expects "2 秒" in its text, which shows that
    // this limit, and not the one for a note, governs the probe.
    limits.probe_limit = 2s;
    const struct {
        std::string label, exec;
        std::optional<ResummaryError> failure;
    } cases[] = {
        {"answers", testing::agent_answer("OK"), std::nullopt},
        {"stream dropped",
         testing::real_failed_turn(
             "stream disconnected before completion: stream closed before response.completed"),
         kStreamDropped},
        {"silent", "sleep 300\n",
         other("Codex CLI から 2 秒の間、何も届かなかったため打ち切りました。しばらくしてから再試"
               "行してください。同じノートで繰り返す場合は、設定で別のモデルか再要約エンジンを選"
               "んでください")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answered = client(fake(c.exec), limits).probe(" gpt-5 ");
        EXPECT_EQ(answered.ok(), !c.failure.has_value());
        if (c.failure) {
            // The probe's result is not compared as a text answer: its error is wrapped again so
            // that the helper can check kind, message and evidence.
            expect_answer(core::err(answered.error()), *c.failure, c.label);
        }
        EXPECT_EQ(slurp(temp_ / "exec-stdin"), "OK");
        // The fake writes one argument to a line, so the line feeds around both words require -m
        // and the trimmed model to be two whole arguments, with others before them.
        EXPECT_NE(slurp(temp_ / "exec-args").find("\n-m\ngpt-5\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(temp_ / "login-ran"));
}

TEST_F(CodexClientRun, OutputHeldOpenByALeftBehindProcessCountsAsNoResult) {
    CodexExecLimits limits;
    // This is how long output may stay open once the tool has ended. It is short here because the
    // case always waits it out.
    limits.output_wait = 300ms;
    // The background sleep inherits the tool's output, so the stream stays open after the tool
    // itself is done. The answer was printed in full by then, but with no end of output to be seen
    // it is given up, and the result is kCodexNoResultText.
    const std::string exec = testing::agent_answer("届かない") +
                             "sleep 300 & echo $! > \"$here/grand-pid.tmp\"; "
                             "mv \"$here/grand-pid.tmp\" \"$here/grand-pid\"\n";
    expect_answer(client(fake(exec), limits).resummarize("s", "p", ""), other(kCodexNoResultText),
                  "held open");
    // Giving up on the output is not enough: the process that held it open has to be ended as
    // well, or it would sleep on for 300 seconds.
    EXPECT_TRUE(eventually([&] { return process_gone(read_pid_file(temp_ / "grand-pid")); }));
}

}  // namespace
}  // namespace vellumtrack::app

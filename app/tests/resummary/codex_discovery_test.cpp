/*
 * Exercises the search for the Codex command line tool, the reading of its version and sign-in,
 * and the JSON text made from the result. Functions that just turn text or paths into values are
 * fed tables of cases. Those that look at files or start the tool work on small scripts written
 * into a temporary folder, so no real Codex or account is involved. The scripts that hang leave a
 * second process behind, whose id lands in the file grand-pid, and the tests wait until that
 * process is gone too.
 */
#include "codex_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_dispatcher.hpp"
#include "fake_codex.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;
using platform::testing::eventually;
using platform::testing::process_gone;
using platform::testing::read_pid_file;
using platform::testing::write_script;
using Kind = CodexResolution::Kind;
using Paths = std::vector<fs::path>;

// A shell reads an empty PATH entry as the current folder. Here such an entry gives no candidate,
// so "::/a::" yields just /a/codex. Spaces belong to the folder's name and are kept.
TEST(CodexPathCandidates, OneCandidatePerNonEmptyEntryInOrder) {
    struct Case {
        std::string path_variable;
        Paths candidates;
    };
    const std::vector<Case> cases = {
        {"/usr/bin:/opt/codex/bin/", {"/usr/bin/codex", "/opt/codex/bin/codex"}},
        {"::/a::", {"/a/codex"}},
        {"", {}},
        {" /spaced ", {" /spaced /codex"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codex_path_candidates(c.path_variable, "codex"), c.candidates) << c.path_variable;
    }
}

TEST(CodexInstallFolders, NpmPrefixFirstThenTheUsualUserFolders) {
    struct Case {
        std::string home, npm_prefix, npmrc;
        Paths folders;
    };
    // A non-blank npm_prefix wins over the npmrc text, which is why /ignored does not appear.
    // Within npmrc the last usable prefix line counts: ~/.npm-packages gives way to "${HOME}/npm",
    // which loses its quotes and becomes /home/u/npm/bin. Commented lines and relative prefixes
    // are passed over. With an empty home, ~ cannot be resolved and the folders below home drop
    // out, leaving /usr/local/bin.
    const std::vector<Case> cases = {
        {"/home/u", "", "", {"/home/u/.npm-global/bin", "/home/u/.local/bin", "/usr/local/bin"}},
        {"/home/u",
         " /opt/npm ",
         "prefix=/ignored",
         {"/opt/npm/bin", "/home/u/.npm-global/bin", "/home/u/.local/bin", "/usr/local/bin"}},
        {"/home/u",
         "",
         "; comment\nregistry=x\nprefix = ~/.npm-packages\nprefix=\"${HOME}/npm\"\n",
         {"/home/u/npm/bin", "/home/u/.npm-global/bin", "/home/u/.local/bin", "/usr/local/bin"}},
        {"/home/u",
         "",
         "#prefix=/commented\nprefix=relative/npm\n",
         {"/home/u/.npm-global/bin", "/home/u/.local/bin", "/usr/local/bin"}},
        {"", "~/npm", "", {"/usr/local/bin"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codex_install_folders(c.home, c.npm_prefix, c.npmrc), c.folders) << c.npmrc;
    }
}

// A configured path is final: when it names no file the answer is Missing, without falling back to
// the search. NotFound is kept for a search that came up empty.
TEST(ResolveCodexExecutable, ConfiguredPathOrTheFirstExecutableAlongTheSearch) {
    TempFolder temp;
    for (const char* folder : {"first", "second", "installed", "plain", "empty"}) {
        fs::create_directory(temp / folder);
    }
    write_script(temp / "second" / "codex", "exit 0");
    write_script(temp / "installed" / "codex", "exit 0");
    put(temp / "plain" / "codex", "not executable");  // the shell would pass it over as well
    fs::create_directory(temp / "first" / "codex");   // a folder is no program
    const std::string first = (temp / "first").string();
    const std::string second = (temp / "second").string();
    const std::string plain = (temp / "plain").string();
    // This same file is also what a search through the folder second finds, so in the cases below
    // the kind tells which way it was reached.
    const std::string configured = (temp / "second" / "codex").string();

    struct Case {
        std::string label, configured;
        CodexSearch search;
        CodexResolution expected;
    };
    // The configured text loses surrounding white space, including the ideographic space U+3000. A
    // file without the executable bit is still accepted when configured, whereas the search skips
    // it: in "blank means search", plain holds such a file and first holds a folder named codex,
    // so second wins. The NUL case matters because system calls stop reading a path at NUL and
    // would see the existing script instead of the text that was given.
    const std::vector<Case> cases = {
        {"configured, trimmed", " \u3000" + configured + "\n", {}, {Kind::Configured, configured}},
        {"configured, not executable",
         (temp / "plain" / "codex").string(),
         {},
         {Kind::Configured, temp / "plain" / "codex"}},
        {"configured folder",
         (temp / "first").string(),
         {first + ":" + second, {}},
         {Kind::Missing, {}}},
        {"configured with a NUL", configured + std::string(1, '\0') + "x", {}, {Kind::Missing, {}}},
        {"configured, gone", (temp / "gone").string(), {}, {Kind::Missing, {}}},
        {"blank means search",
         "  ",
         {plain + ":" + first + ":" + second, {}},
         {Kind::Detected, temp / "second" / "codex"}},
        {"PATH before the install folders",
         "",
         {second, {temp / "installed"}},
         {Kind::Detected, temp / "second" / "codex"}},
        {"install folders after PATH",
         "",
         {first, {temp / "empty", temp / "installed"}},
         {Kind::Detected, temp / "installed" / "codex"}},
        {"nothing anywhere", "", {"", {temp / "empty"}}, {Kind::NotFound, {}}},
    };
    for (const Case& c : cases) {
        const CodexResolution resolution = resolve_codex_executable(c.configured, c.search);
        EXPECT_EQ(resolution.kind, c.expected.kind) << c.label;
        EXPECT_EQ(resolution.path, c.expected.path) << c.label;
    }
}

TEST(CodexVersion, LastWordOfTheFirstNonBlankLineWhenItStartsWithADigit) {
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    // Only the first non-blank line is looked at: for "codex-cli version\n1.2.3\n" the last word
    // is "version", so there is no answer although a number follows. A carriage return and U+3000
    // count as white space. A leading v is not stripped, so "v0.46.0" is no version.
    const std::vector<Case> cases = {
        {"\n  \r\ncodex-cli 0.46.0\r\n", "0.46.0"},
        {"0.1.2", "0.1.2"},
        {"codex-cli\u3000 1.0.0-beta \n", "1.0.0-beta"},
        {"codex-cli version\n1.2.3\n", std::nullopt},
        {"", std::nullopt},
        {"codex-cli v0.46.0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_codex_version(c.output), c.version) << c.output;
    }
}

TEST(CodexLoginStatus, ApiKeyOrChatgptFromEitherStreamInAnyCase) {
    struct Case {
        std::string output, error;
        CodexLogin login;
    };
    // When both streams name a way of signing in, standard output takes precedence, as in the
    // fourth case. "Not logged in" contains "logged in" but names neither way, so it stays
    // Unknown.
    const std::vector<Case> cases = {
        {"  LOGGED IN USING CHATGPT\n", "", CodexLogin::Chatgpt},
        {"Logged in using an API key - sk-proj-***abcd\n", "", CodexLogin::ApiKey},
        {"", "warning: x\nLogged in using ChatGPT", CodexLogin::Chatgpt},
        {"Logged in using ChatGPT\n", "Logged in using an API key", CodexLogin::Chatgpt},
        {"Not logged in\n", "", CodexLogin::Unknown},
        {"", "", CodexLogin::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_codex_login_status(c.output, c.error), c.login) << c.output << c.error;
    }
}

TEST(CheckCodexLogin, TheExitCodeDecidesAndAToolThatHangsIsEnded) {
    TempFolder temp;
    // Short only where the tool hangs, so that a slow machine cannot fail the others, yet long
    // enough for the hanging tool to have started the process that it leaves behind.
    const CodexLoginLimits quick{100ms, 2s};
    const CodexLoginLimits generous{100ms, 20s};
    struct Case {
        std::string label, login;
        std::optional<std::string> error;
        CodexLoginLimits limits = {100ms, 20s};
    };
    // What the tool prints has no say: exit code 1 means not signed in even beside "Logged in
    // using ChatGPT". A tool killed by a signal has no exit code and is treated the same way. Only
    // running out of time gives a different text.
    const std::vector<Case> cases = {
        {"signed in", "exit 0\n", std::nullopt},
        {"signed in, says nothing useful", "echo whatever; exit 0\n", std::nullopt},
        {"not signed in", "echo 'Logged in using ChatGPT'; exit 1\n",
         std::string(kCodexNotLoggedInText)},
        {"killed", "kill -KILL $$\n", std::string(kCodexNotLoggedInText)},
        {"hangs", testing::kHangWithGrandchild, std::string(kCodexLoginNoAnswerText), quick},
    };
    for (const Case& c : cases) {
        testing::FakeCodex fake;
        fake.login = c.login;
        const fs::path codex = testing::write_fake_codex(temp.path(), fake);
        auto checked = check_codex_login(codex, c.limits);
        EXPECT_EQ(checked.ok(), !c.error.has_value()) << c.label;
        // A mismatch has already been reported above, so the text is compared only when there is
        // an error on both sides.
        if (!checked.ok() && c.error) {
            EXPECT_EQ(checked.error(), *c.error) << c.label;
        }
    }
    // The hanging case comes last, so grand-pid holds the id of the process its tool started.
    // Ending the tool alone would leave that process running and fail here.
    EXPECT_TRUE(eventually([&] { return process_gone(read_pid_file(temp / "grand-pid")); }));

    // No script was written under this name, so starting it fails outright, and the message
    // carries the system's reason instead of the sign-in text.
    auto missing = check_codex_login(temp / "no-codex", generous);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Codex CLI を起動できませんでした（No such file or directory）。");
}

TEST(CodexChildPath, TheToolsOwnFolderComesFirst) {
    EXPECT_EQ(codex_child_path("/home/u/.nvm/versions/node/v22.1.0/bin/codex", "/usr/bin:/bin"),
              "/home/u/.nvm/versions/node/v22.1.0/bin:/usr/bin:/bin");
    // A relative tool path is made absolute first, because a relative PATH entry would change its
    // meaning with the working folder of the process that reads it.
    EXPECT_EQ(codex_child_path("bin/codex", "/usr/bin"),
              (fs::current_path() / "bin").string() + ":/usr/bin");
    // An empty PATH would add the current folder behind the colon.
    EXPECT_EQ(codex_child_path("/opt/codex/codex", ""), "/opt/codex");
    // An unset PATH differs from an empty one: some default list is appended. Only its beginning
    // is checked, so the default itself may change.
    const auto unset = codex_child_path("/opt/codex/codex", std::nullopt);
    ASSERT_TRUE(unset.has_value());
    EXPECT_TRUE(unset->starts_with("/opt/codex:/")) << *unset;
    // A colon in the folder would split it into two entries.
    EXPECT_EQ(codex_child_path("/opt/a:b/codex", "/usr/bin"), std::nullopt);
}

// Installed through a Node version manager: `codex` needs the `node` beside it, which no PATH of
// a desktop session or a scheduled run names.
TEST(CodexUnderAVersionManager, RunsWithItsOwnFolderFirstOnPath) {
    TempFolder temp;
    const fs::path codex = testing::write_version_manager_codex(temp.path(), {});
    // The tool's folder, a colon, then the PATH inherited by this test, the same form that
    // codex_child_path gives.
    const std::string expected_path = temp.path().string() + ":" + std::getenv("PATH");

    auto login = check_codex_login(codex);
    EXPECT_TRUE(login.ok()) << login.error();
    EXPECT_EQ(slurp(temp / "seen-path"), expected_path);

    const CodexEnvironment environment = inspect_codex_cli(codex.string(), {});
    EXPECT_EQ(environment, (CodexEnvironment{codex.string(), CodexSource::Configured, "0.46.0",
                                             CodexLogin::Chatgpt, std::nullopt}));
    EXPECT_EQ(slurp(temp / "seen-path"), expected_path);
}

// Its interpreter missing all the same: the tool cannot be started, whatever its sign-in.
TEST(CodexUnderAVersionManager, WithoutItsInterpreterItIsReportedAsNotStarting) {
    TempFolder temp;
    const fs::path codex = testing::write_version_manager_codex(temp.path(), {}, false);
    // The wording inside the brackets comes from the system and varies, so only the fixed frame
    // and the name of the absent interpreter are checked.
    const auto names_the_cause = [](const std::string& text) {
        return text.starts_with("Codex CLI を起動できませんでした（") &&
               text.find(testing::kFakeNodeName) != std::string::npos && text.ends_with("）。");
    };

    auto login = check_codex_login(codex);
    ASSERT_FALSE(login.ok());
    EXPECT_TRUE(names_the_cause(login.error())) << login.error();

    const CodexEnvironment environment = inspect_codex_cli(codex.string(), {});
    EXPECT_EQ(environment.version, std::nullopt);
    EXPECT_EQ(environment.login, CodexLogin::Unknown);
    ASSERT_TRUE(environment.error.has_value());
    EXPECT_TRUE(names_the_cause(*environment.error)) << *environment.error;
}

// By shell convention 127 means a command was not found and 126 that it was found but could not be
// run. The error text serves as the reason, without its trailing line breaks, and the exit code
// stands in when that text is empty. With code 1 the tool did run, so even "env: node: not found"
// is no such reason.
TEST(CodexUnstartableReason, OnlyTheShellsCodesForAToolThatCouldNotRun) {
    EXPECT_EQ(codex_unstartable_reason({127}, "/usr/bin/env: 'node': No such file\n\n"),
              "/usr/bin/env: 'node': No such file");
    EXPECT_EQ(codex_unstartable_reason({126}, ""), "終了コード 126");
    EXPECT_EQ(codex_unstartable_reason({1}, "env: node: not found"), std::nullopt);
    EXPECT_EQ(codex_unstartable_reason({std::nullopt}, "killed"), std::nullopt);
}

// Absent values are written as null instead of being left out, so the set of keys stays the same.
// Comparing the whole text pins their order as well.
TEST(CodexEnvironmentJson, KeysInOrderWithNulls) {
    EXPECT_EQ(answer_text(codex_environment_answer({})),
              R"({"executable_path":null,"source":"not_found","version":null,"login":"unknown",)"
              R"("error":null})");
    EXPECT_EQ(answer_text(codex_environment_answer({"/bin/codex", CodexSource::Detected, "0.46.0",
                                                    CodexLogin::ApiKey, std::nullopt})),
              R"({"executable_path":"/bin/codex","source":"detected","version":"0.46.0",)"
              R"("login":"api_key","error":null})");
}

TEST(InspectCodexCli, ReportsWhereTheToolIsItsVersionAndItsSignIn) {
    TempFolder temp;
    // Short only for the run that hangs, so that a slow machine cannot fail the others, yet long
    // enough for the hanging tool to have started the process that it leaves behind.
    const CodexInspectLimits login_hangs{20s, 2s, 5s};
    // The first limit is for the version question and the second for the sign-in question, so each
    // set is short just where its tool hangs.
    const CodexInspectLimits version_hangs{2s, 20s, 5s};
    // Clears the folder before writing, so that neither a script nor a grand-pid from an earlier
    // case survives into the next. The returned path can serve directly as the configured text.
    const auto tool = [&](const std::string& version, const std::string& login) {
        fs::remove_all(temp / "bin");
        fs::create_directory(temp / "bin");
        return testing::write_fake_codex(temp / "bin", {version, login, ""}).string();
    };
    const CodexSearch search{(temp / "bin").string(), {}};
    const std::string start_failed = "Codex CLI を起動できませんでした（Permission denied）。";

    struct Case {
        std::string label;
        // A function rather than a ready string, because the cases share one folder: it has to be
        // filled right before its own case is inspected.
        std::function<std::string()> configure;  // answers the configured text
        CodexEnvironment expected;
        CodexInspectLimits limits = {20s, 20s, 5s};
        bool hangs = false;
    };
    // Unlike check_codex_login, the inspection takes the sign-in from what is printed, so an API
    // key named on the error stream counts despite exit code 1. A sign-in question that hangs
    // leaves the version in place and sets no error. A version question that hangs is an error,
    // and the sign-in stays Unknown even though the script would have answered it.
    const std::vector<Case> cases = {
        {"nothing found",
         [&] {
             fs::remove_all(temp / "bin");
             return std::string();
         },
         {}},
        {"configured path gone",
         [&] { return "  " + (temp / "gone").string() + " "; },
         {(temp / "gone").string(), CodexSource::NotFound, std::nullopt, CodexLogin::Unknown,
          std::string(kCodexMissingText)}},
        {"detected, signed in with ChatGPT",
         [&] {
             // The returned path is dropped and a blank setting is given instead, so the tool has
             // to be found through the search and is reported as Detected.
             tool("echo 'codex-cli 0.46.0'\n", "echo 'Logged in using ChatGPT'\n");
             return std::string(" ");
         },
         {(temp / "bin" / "codex").string(), CodexSource::Detected, "0.46.0", CodexLogin::Chatgpt,
          std::nullopt}},
        {"configured; the sign-in on the error stream with a failing exit",
         [&] {
             return tool("echo 'codex-cli 1.0.0'\n",
                         "echo 'Logged in using an API key - sk-***' >&2; exit 1\n");
         },
         {(temp / "bin" / "codex").string(), CodexSource::Configured, "1.0.0", CodexLogin::ApiKey,
          std::nullopt}},
        {"no readable version, not signed in",
         [&] { return tool("echo 'codex version unknown'\n", "echo 'Not logged in'; exit 1\n"); },
         {(temp / "bin" / "codex").string(), CodexSource::Configured, std::nullopt,
          CodexLogin::Unknown, std::nullopt}},
        {"the sign-in question hangs",
         [&] { return tool("echo '0.46.0'\n", testing::kHangWithGrandchild); },
         {(temp / "bin" / "codex").string(), CodexSource::Configured, "0.46.0", CodexLogin::Unknown,
          std::nullopt},
         login_hangs,
         true},
        {"the version question hangs",
         [&] { return tool(testing::kHangWithGrandchild, "echo 'Logged in using ChatGPT'\n"); },
         {(temp / "bin" / "codex").string(), CodexSource::Configured, std::nullopt,
          CodexLogin::Unknown, std::string(kCodexVersionNoAnswerText)},
         version_hangs,
         true},
        {"configured file that cannot be started",
         [&] {
             fs::create_directories(temp / "bin");
             // Written without the executable bit: the path is accepted as configured, and the
             // refusal shows up only when the tool is started.
             put(temp / "bin" / "plain", "#!/bin/sh\n");
             return (temp / "bin" / "plain").string();
         },
         {(temp / "bin" / "plain").string(), CodexSource::Configured, std::nullopt,
          CodexLogin::Unknown, start_failed}},
    };
    for (const Case& c : cases) {
        const std::string configured = c.configure();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(inspect_codex_cli(configured, search, c.limits), c.expected) << c.label;
        // The bound lies below the 20s limits, so a hanging case that waited for the wrong one
        // would fail here even if its result were right.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.label;
        if (c.hangs) {
            // Before the next case replaces the tool's folder.
            const long grandchild = read_pid_file(temp / "bin" / "grand-pid");
            EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << c.label;
        }
    }
}

}  // namespace
}  // namespace vellumtrack::app

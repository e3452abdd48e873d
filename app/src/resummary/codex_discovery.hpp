// Finding the user's Codex tool, checking that it is signed in, and the inspection that the
// settings screens show. Nothing here writes a file or changes a setting.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "child_process.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kCodexMissingText =
    "指定した実行ファイルが見つかりません。パスを確認するか、空欄にして自動検出させてください。";
inline constexpr std::string_view kCodexNotLoggedInText =
    "Codex CLI にログインしていません。ターミナルで `codex login` を実行してから再試行してください"
    "。";
inline constexpr std::string_view kCodexLoginNoAnswerText =
    "Codex CLI が応答しませんでした。ターミナルで `codex login status` "
    "が返ることを確認してから再試行してください。";
inline constexpr std::string_view kCodexVersionNoAnswerText =
    "Codex CLI が応答しませんでした。ターミナルで `codex --version` "
    "が返ることを確認してから再試行してください。";

// Where to look when no path is configured: the folders of PATH first, then the folders where
// user-level installs land that a desktop session's PATH often lacks.
struct CodexSearch {
    std::string path_variable;  // ":"-separated; empty entries are skipped
    std::vector<std::filesystem::path> install_folders;
};

// PATH as this process has it (invalid UTF-8 or missing: empty), and the install folders for the
// home folder, NPM_CONFIG_PREFIX and the prefix of ~/.npmrc. Read afresh on every call.
CodexSearch codex_search_from_environment();

// npm's global bin folder (from the environment's prefix, else the one in `npmrc_text`),
// ~/.npm-global/bin, ~/.local/bin and /usr/local/bin, in this order. An empty `home` drops the
// folders under it.
std::vector<std::filesystem::path> codex_install_folders(std::string_view home,
                                                         std::string_view npm_prefix_variable,
                                                         std::string_view npmrc_text);

// "<entry>/<name>" for each non-empty PATH entry, in order.
std::vector<std::filesystem::path> codex_path_candidates(std::string_view path_variable,
                                                         std::string_view name);

struct CodexResolution {
    enum class Kind {
        Configured,  // configured, and names a file
        Detected,    // nothing configured; found by the search
        Missing,     // configured, but names no file
        NotFound,    // nothing configured, nothing found
    };
    Kind kind = Kind::NotFound;
    std::filesystem::path path;  // Configured and Detected only
};

// A configured text is trimmed; one that holds a NUL byte names no file. The search takes only
// files that this user may execute.
CodexResolution resolve_codex_executable(std::string_view configured, const CodexSearch& search);

// The PATH of a child started from `executable`: the tool's own folder first, then `inherited`
// (nullopt: not set, so the system's default search path follows). Nullopt when the folder cannot
// stand in a PATH (it holds ":"); the child then inherits PATH as it is.
std::optional<std::string> codex_child_path(const std::filesystem::path& executable,
                                            std::optional<std::string_view> inherited);

// `executable` with `args`, its own folder first on the child's PATH: a Node version manager
// (nvm, fnm, volta) keeps `node` beside the `codex` script that needs it, where neither a desktop
// session's PATH nor a scheduled run's short one looks. Streams are left null.
platform::ChildCommand codex_command(const std::filesystem::path& executable,
                                     std::vector<std::string> args);

// Why a tool that was started could not run: exit code 127 or 126, as env and the shells answer
// for an interpreter that is missing or not executable. The reason is the last line of its error
// output, or the exit code when it wrote none.
std::optional<std::string> codex_unstartable_reason(const platform::ChildExit& exit,
                                                    std::string_view error_output);

// The first non-blank line's last word, when it starts with an ASCII digit.
std::optional<std::string> parse_codex_version(std::string_view output);

enum class CodexLogin { Chatgpt, ApiKey, Unknown };

std::string_view to_text(CodexLogin login);

CodexLogin parse_codex_login_status(std::string_view standard_output,
                                    std::string_view standard_error);

struct CodexLoginLimits {
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds answer_limit{30'000};
};

// `codex login status`: nothing when it ends with 0, else the text for the user; a tool that
// could not run is reported as such, not as signed out. The process tree is ended when it does
// not answer in time.
core::Status<std::string> check_codex_login(const std::filesystem::path& executable,
                                            CodexLoginLimits limits = {});

enum class CodexSource { Configured, Detected, NotFound };

std::string_view to_text(CodexSource source);

struct CodexEnvironment {
    std::optional<std::string> executable_path;
    CodexSource source = CodexSource::NotFound;
    std::optional<std::string> version;
    CodexLogin login = CodexLogin::Unknown;
    std::optional<std::string> error;

    bool operator==(const CodexEnvironment&) const = default;
};

answers::CodexEnvironment codex_environment_answer(const CodexEnvironment& environment);

struct CodexInspectLimits {
    // The "--version" run and the "login status" run; a run still going then is ended with its
    // tree.
    std::chrono::milliseconds version_limit{30'000};
    std::chrono::milliseconds login_limit{30'000};
    std::chrono::milliseconds output_grace{5'000};
};

// Runs "--version" and then "login status". Never fails: what could not be learnt stays unknown.
CodexEnvironment inspect_codex_cli(std::string_view configured, const CodexSearch& search,
                                   CodexInspectLimits limits = {});

}  // namespace vellumtrack::app

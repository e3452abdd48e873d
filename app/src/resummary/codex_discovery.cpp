/*
 * Finds the Codex command-line tool, builds the commands that run it, and asks it for its version
 * and its sign-in state. The environment is gathered into a search value first, and resolving then
 * depends only on that value, the configured path and the file system: a configured path decides
 * alone, otherwise the PATH folders are tried before the usual install folders. Runs of the tool
 * go through one command builder that puts the tool's own folder at the front of the child's PATH.
 * The inspection gathers what it learns into one answer, while the login check reports plain
 * success or a message to show. Nothing is kept between calls.
 */
#include "codex_discovery.hpp"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "child_process.hpp"
#include "file_io.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexName = "codex";
// 1 << 20 is 1,048,576 bytes; a larger .npmrc is treated as if it were not there.
constexpr std::size_t kNpmrcLimit = 1 << 20;
constexpr std::size_t kReasonLimit = 300;
// By shell convention, 127 means the command was not found and 126 that it was found but could not
// be executed. `env` answers the same way when a script's interpreter is missing.
constexpr int kCommandNotFoundCode = 127;
constexpr int kCannotExecuteCode = 126;
// How long the error output of a tool that could not run may still take to arrive.
constexpr auto kErrorOutputWait = std::chrono::seconds(2);

std::string start_failed_text(std::string_view reason) {
    return "Codex CLI を起動できませんでした（" + std::string(reason) + "）。";
}

std::string status_failed_text(std::string_view reason) {
    return "Codex CLI の状態を確認できませんでした（" + std::string(reason) + "）。";
}

// Exists (links followed) and is not a folder; any error reading it counts as no file.
bool names_file(const fs::path& path) {
    std::error_code error;
    // The overload with an error code does not throw, so an unreadable path ends as a plain "no".
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

bool names_executable_file(const fs::path& path) {
    // The file test has to come along because a folder that may be entered also passes X_OK.
    return names_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Unset and empty both come back as an empty view. The view points into the process environment,
// so copy it before anything changes that variable.
std::string_view environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// Calls `take` with each line (line feed removed, carriage return kept) until it answers true.
template <class Take>
void for_each_line(std::string_view text, Take take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (take(text.substr(0, end))) {
            return;
        }
        // Without a last line feed `end` is npos, and npos + 1 would wrap to 0 and loop for ever;
        // hence the whole size is removed. "a\n\nb\n" gives "a", "" and "b", with no extra empty
        // line at the end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// The value of the last "prefix" key of an .npmrc, unquoted; empty when there is none.
std::string npmrc_prefix(std::string_view npmrc_text) {
    std::string prefix;
    for_each_line(npmrc_text, [&prefix](std::string_view raw) {
        const std::string_view line = core::trim_unicode(raw);
        const std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || line.front() == ';' ||
            equals == std::string_view::npos ||
            core::trim_unicode(line.substr(0, equals)) != "prefix") {
            // Answering false keeps the walk going, here as well as after a match, which is how a
            // later "prefix" line replaces an earlier one.
            return false;
        }
        std::string_view value = core::trim_unicode(line.substr(equals + 1));
        // A lone quote is both the first and the last character; the size test keeps it from
        // counting as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        prefix = std::string(value);
        return false;
    });
    return prefix;
}

// "~", "~/…" and "${HOME}/…" as npm reads them; answers empty when home is needed but unknown.
std::string expand_home(std::string_view path, std::string_view home) {
    for (const std::string_view marker : {std::string_view("~"), std::string_view("${HOME}")}) {
        // The marker must stand alone or be followed by a slash, so "~other/x" stays as it is.
        // With home "/home/u", "~/.npm" loses its first character and becomes "/home/u/.npm".
        if (path == marker || path.starts_with(std::string(marker) + "/")) {
            return home.empty() ? std::string()
                                : std::string(home) + std::string(path.substr(marker.size()));
        }
    }
    return std::string(path);
}

}  // namespace

// Only computes names; the folders need not exist. The order is the order of search: the npm
// prefix, then the two folders under home, then /usr/local/bin. A prefix of "/usr/local" lists its
// folder twice, which costs no more than a second lookup.
std::vector<fs::path> codex_install_folders(std::string_view home,
                                            std::string_view npm_prefix_variable,
                                            std::string_view npmrc_text) {
    std::vector<fs::path> folders;
    std::string prefix(core::trim_unicode(npm_prefix_variable));
    if (prefix.empty()) {
        prefix = npmrc_prefix(npmrc_text);
    }
    // An empty answer, from a "~" without a known home, fails the test below and so adds no
    // folder.
    prefix = expand_home(prefix, home);
    // A relative prefix would be read against whatever folder the program runs in.
    if (!prefix.empty() && prefix.front() == '/' && !core::has_nul(prefix)) {
        folders.push_back(fs::path(prefix) / "bin");
    }
    if (!home.empty() && home.front() == '/') {
        folders.push_back(fs::path(home) / ".npm-global" / "bin");
        folders.push_back(fs::path(home) / ".local" / "bin");
    }
    folders.emplace_back("/usr/local/bin");
    return folders;
}

CodexSearch codex_search_from_environment() {
    CodexSearch search;
    const std::string_view path = environment_text("PATH");
    // A PATH that is not valid UTF-8 is dropped as a whole; the install folders are still
    // searched.
    if (core::is_valid_utf8(path)) {
        search.path_variable = std::string(path);
    }
    const std::string_view home = environment_text("HOME");
    std::string_view npm_prefix = environment_text("npm_config_prefix");
    if (npm_prefix.empty()) {
        npm_prefix = environment_text("NPM_CONFIG_PREFIX");
    }
    std::string npmrc;
    // The variables win over the file, so .npmrc is read only when both are unset or empty. A
    // failed read leaves the text empty and the fixed folders in place.
    if (npm_prefix.empty() && !home.empty()) {
        auto content = core::read_file(fs::path(home) / ".npmrc");
        if (content && content->size() <= kNpmrcLimit) {
            npmrc = std::move(content).value();
        }
    }
    search.install_folders = codex_install_folders(home, npm_prefix, npmrc);
    return search;
}

// Keeps the order of PATH: "/usr/bin::/bin" with the name "codex" gives /usr/bin/codex and
// /bin/codex. Whether they exist is left to the caller.
std::vector<fs::path> codex_path_candidates(std::string_view path_variable, std::string_view name) {
    std::vector<fs::path> candidates;
    while (true) {
        const std::size_t end = path_variable.find(':');
        const std::string_view entry = path_variable.substr(0, end);
        // An empty entry would mean the current folder, whatever that happens to be.
        if (!entry.empty()) {
            candidates.push_back(fs::path(entry) / name);
        }
        if (end == std::string_view::npos) {
            break;
        }
        path_variable.remove_prefix(end + 1);
    }
    return candidates;
}

// Puts the tool's folder first so that an interpreter installed beside it is found even when the
// program was started with a short PATH. "/opt/node/bin/codex" with "/usr/bin" inherited gives
// "/opt/node/bin:/usr/bin". Links are not followed: the folder is the one the given path names.
// Nullopt for `inherited` means unset, which is handled apart from empty.
std::optional<std::string> codex_child_path(const fs::path& executable,
                                            std::optional<std::string_view> inherited) {
    std::error_code error;
    const fs::path folder = fs::absolute(executable, error).parent_path();
    const std::string text = folder.string();
    // PATH has no way to escape a colon, so a folder containing one would be read as two entries.
    if (error || text.empty() || text.find(':') != std::string::npos) {
        return std::nullopt;
    }
    // An empty entry would add the current folder.
    if (inherited && inherited->empty()) {
        return text;
    }
    if (inherited) {
        return text + ":" + std::string(*inherited);
    }
    // With no PATH inherited, the system's default one follows the folder. The first confstr call
    // only asks for the size, which counts the closing NUL; the resize below drops that NUL from
    // the string.
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    fallback.resize(std::char_traits<char>::length(fallback.c_str()));
    return text + ":" + fallback;
}

platform::ChildCommand codex_command(const fs::path& executable, std::vector<std::string> args) {
    platform::ChildCommand command{executable, std::move(args)};
    const char* inherited = std::getenv("PATH");
    // When no usable PATH can be built, the command is left without an override.
    if (auto path = codex_child_path(executable, inherited != nullptr
                                                     ? std::optional<std::string_view>(inherited)
                                                     : std::nullopt)) {
        command.environment = {{"PATH", std::move(*path)}};
    }
    return command;
}

std::optional<std::string> codex_unstartable_reason(const platform::ChildExit& exit,
                                                    std::string_view error_output) {
    // An exit without a code differs from both numbers and returns here too, so the code read
    // further down is always present.
    if (exit.code != kCommandNotFoundCode && exit.code != kCannotExecuteCode) {
        return std::nullopt;
    }
    std::string reason;
    for_each_line(error_output, [&reason](std::string_view raw) {
        if (const std::string_view line = core::trim_unicode(raw); !line.empty()) {
            // Each line that is not blank overwrites the one before, leaving the last. With none
            // at all, the text names the exit code, such as "終了コード 127".
            reason = std::string(line);
        }
        return false;
    });
    reason = core::utf8_lossy(reason);
    if (reason.empty()) {
        return "終了コード " + std::to_string(*exit.code);
    }
    return std::string(core::utf8_prefix_within(reason, kReasonLimit));
}

// A configured path that names no file answers Missing and never falls back to the search, so a
// mistyped setting is reported instead of hidden by another installation. Execute permission is
// tested only for searched candidates; a configured file without it fails when it is started.
CodexResolution resolve_codex_executable(std::string_view configured, const CodexSearch& search) {
    using Kind = CodexResolution::Kind;
    const std::string_view trimmed = core::trim_unicode(configured);
    if (!trimmed.empty()) {
        const fs::path path(trimmed);
        // System calls stop reading a path at a NUL, so one inside it would make the test look at
        // a shorter, different path.
        if (core::has_nul(path) || !names_file(path)) {
            return {Kind::Missing, {}};
        }
        return {Kind::Configured, path};
    }
    for (const fs::path& candidate : codex_path_candidates(search.path_variable, kCodexName)) {
        if (names_executable_file(candidate)) {
            return {Kind::Detected, candidate};
        }
    }
    for (const fs::path& folder : search.install_folders) {
        if (const fs::path candidate = folder / kCodexName; names_executable_file(candidate)) {
            return {Kind::Detected, candidate};
        }
    }
    return {Kind::NotFound, {}};
}

// Takes the last space-separated piece of the first line that is not blank, and only if it begins
// with a digit: "codex-cli 1.2.3" gives "1.2.3", while "codex-cli v1" gives nothing.
std::optional<std::string> parse_codex_version(std::string_view output) {
    std::optional<std::string> version;
    for_each_line(output, [&version](std::string_view raw) {
        const std::string_view line = core::trim_unicode(raw);
        if (line.empty()) {
            return false;
        }
        std::size_t piece_start = 0;
        for (std::size_t pos = 0; pos < line.size();) {
            // Decoding moves `pos` past the character, so `piece_start` lands just after the
            // space, and the loop needs no step of its own.
            if (core::is_unicode_space(core::decode_utf8_at(line, pos))) {
                piece_start = pos;
            }
        }
        const std::string_view piece = line.substr(piece_start);
        if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') {
            version = std::string(piece);
        }
        return true;
    });
    return version;
}

std::string_view to_text(CodexLogin login) {
    switch (login) {
        case CodexLogin::Chatgpt:
            return "chatgpt";
        case CodexLogin::ApiKey:
            return "api_key";
        case CodexLogin::Unknown:
            break;
    }
    // Unknown and any value outside the enum end here. With no default case, the compiler can warn
    // when a new enumerator is left out.
    return "unknown";
}

// The first line that names a sign-in kind decides, whatever its letter case. The error output is
// consulted only when the standard output names none. "Not logged in" matches neither phrase and
// stays Unknown.
CodexLogin parse_codex_login_status(std::string_view standard_output,
                                    std::string_view standard_error) {
    CodexLogin login = CodexLogin::Unknown;
    const auto decide = [&login](std::string_view raw) {
        const std::string line = core::ascii_lowercase(core::trim_unicode(raw));
        if (line.find("logged in using an api key") != std::string::npos) {
            login = CodexLogin::ApiKey;
        } else if (line.find("logged in using chatgpt") != std::string::npos) {
            login = CodexLogin::Chatgpt;
        }
        return login != CodexLogin::Unknown;
    };
    for_each_line(standard_output, decide);
    if (login == CodexLogin::Unknown) {
        for_each_line(standard_error, decide);
    }
    return login;
}

// Judges by the exit alone and does not read which kind of sign-in is in use. It blocks the
// calling thread until the tool ends or the answer limit passes, so a caller that must stay
// responsive needs another thread.
core::Status<std::string> check_codex_login(const fs::path& executable, CodexLoginLimits limits) {
    platform::ChildCommand command = codex_command(executable, {"login", "status"});
    command.error = platform::ChildStream::Pipe;
    auto child = platform::ChildProcess::start(command);
    if (!child) {
        return core::err(start_failed_text(child.error()));
    }
    auto error_output = child->read_error();
    if (!error_output) {
        // The child is already running here, so each early way out of this function has to end its
        // process tree first.
        child->kill_tree();
        return core::err(start_failed_text(error_output.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto state = child->poll();
        if (!state) {
            child->kill_tree();
            return core::err(status_failed_text(state.error()));
        }
        if (const auto& ended = *state) {
            if (ended->success()) {
                return {};
            }
            // A process the tool started may hold the error pipe open after the tool has ended, so
            // the wait is bounded. If the text does not arrive in time, the reason falls back to
            // the exit code.
            const bool said = error_output->wait_for(kErrorOutputWait) == std::future_status::ready;
            // Codes 126 and 127 mean the tool never ran, which says nothing about the sign-in;
            // every other failing exit is answered as not logged in.
            if (auto reason = codex_unstartable_reason(*ended, said ? error_output->get() : "")) {
                return core::err(start_failed_text(*reason));
            }
            return core::err(std::string(kCodexNotLoggedInText));
        }
        // Tested after the poll, so a tool that ended during the last sleep still gets its result
        // counted.
        if (std::chrono::steady_clock::now() - started >= limits.answer_limit) {
            child->kill_tree();
            return core::err(std::string(kCodexLoginNoAnswerText));
        }
        std::this_thread::sleep_for(limits.poll_interval);
    }
}

std::string_view to_text(CodexSource source) {
    switch (source) {
        case CodexSource::Configured:
            return "configured";
        case CodexSource::Detected:
            return "detected";
        case CodexSource::NotFound:
            break;
    }
    return "not_found";
}

answers::CodexEnvironment codex_environment_answer(const CodexEnvironment& environment) {
    return answers::CodexEnvironment{environment.executable_path,
                                     std::string(to_text(environment.source)), environment.version,
                                     std::string(to_text(environment.login)), environment.error};
}

// Each early return hands back what is known so far, with the remaining fields at their defaults.
// A tool that is not found carries no error text; a configured path that is missing carries one,
// along with the path that was looked for.
CodexEnvironment inspect_codex_cli(std::string_view configured, const CodexSearch& search,
                                   CodexInspectLimits limits) {
    using Kind = CodexResolution::Kind;
    CodexEnvironment environment;
    const CodexResolution resolution = resolve_codex_executable(configured, search);
    switch (resolution.kind) {
        case Kind::NotFound:
            return environment;
        case Kind::Missing:
            environment.executable_path = std::string(core::trim_unicode(configured));
            environment.error = std::string(kCodexMissingText);
            return environment;
        case Kind::Configured:
        case Kind::Detected:
            break;
    }
    environment.source =
        resolution.kind == Kind::Configured ? CodexSource::Configured : CodexSource::Detected;
    environment.executable_path = resolution.path.string();

    auto version_run = platform::run_to_end(codex_command(resolution.path, {"--version"}),
                                            limits.version_limit, limits.output_grace);
    if (!version_run) {
        environment.error = start_failed_text(version_run.error());
        return environment;
    }
    // The run started but has no exit to show, so it is reported as no answer within the limit.
    if (!version_run->exit) {
        environment.error = std::string(kCodexVersionNoAnswerText);
        return environment;
    }
    // Only 126 and 127 stop the inspection here; after another failing exit the output is still
    // searched for a version.
    if (auto reason = codex_unstartable_reason(*version_run->exit, version_run->error)) {
        environment.error = start_failed_text(*reason);
        return environment;
    }
    environment.version = parse_codex_version(core::utf8_lossy(version_run->output));

    auto login_run = platform::run_to_end(codex_command(resolution.path, {"login", "status"}),
                                          limits.login_limit, limits.output_grace);
    // A login run that fails or gives no exit leaves the login at its default and sets no error,
    // so the path and version already found are still reported.
    if (login_run && login_run->exit) {
        environment.login = parse_codex_login_status(core::utf8_lossy(login_run->output),
                                                     core::utf8_lossy(login_run->error));
    }
    return environment;
}

}  // namespace vellumtrack::app

/*
 * Explains a failed read of the settings file in Japanese, with a line and column where they can
 * be found, and moves such a file out of the way on request. The reader's message is the main
 * clue: describe_settings_fault looks in it for known phrases to choose the reason and the token
 * kind, then lets json_fault_place turn the reported place into one for an editor. The two callers
 * of that function log the raw detail and read the file a second time to have its text.
 * set_aside_settings_file makes its own fresh read before it renames anything.
 */
#include "settings_file_problem.hpp"

#include <time.h>

#include <array>
#include <iostream>
#include <mutex>
#include <regex>
#include <string_view>
#include <utility>

#include "failure_kind.hpp"
#include "file_io.hpp"
#include "json_fault_place.hpp"
#include "settings_commands.hpp"
#include "settings_file.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

namespace fs = std::filesystem;

namespace {

// One row of the table below. The order of the rows matters because some cues contain others:
// "unexpected end of input" also contains "expected end of input" and "unexpected", so its row has
// to come before both of theirs, or a file cut short would be explained as one with extra or
// misplaced characters.
struct ReasonText {
    std::string_view cue;  // a piece of the reader's message
    std::string_view text;
};

// In the order asked: the first cue found in the reader's message names the reason.
constexpr std::array kJsonReasons = {
    ReasonText{"byte-order mark",
               "ファイルの先頭に BOM（バイトオーダーマーク）が付いています。BOM なしの UTF-8 で"
               "保存し直してください。"},
    ReasonText{"recursion limit", "括弧 { [ の入れ子が深すぎます。"},
    ReasonText{"invalid literal",
               "true・false・null のどれでもない語があります。つづりの誤りか、文字列を囲む \" の"
               "付け忘れです。"},
    ReasonText{"unexpected end of input",
               "ファイルが途中で終わっています。閉じる } や ] が足りないか、ファイルの後ろが"
               "欠けています。"},
    ReasonText{"expected end of input", "設定の終わり（最後の }）の後ろに余分な文字があります。"},
    ReasonText{"invalid string",
               "文字列の書き方が正しくありません。閉じる \" がないか、文字列に使えない文字が"
               "あります。"},
    ReasonText{"invalid number", "数値の書き方が正しくありません。"},
    ReasonText{"unexpected",
               "ここには置けない文字があります。カンマ（,）やコロン（:）、括弧の過不足を"
               "確かめてください。"},
};

// The reader's own words, without the excerpt of the file that it may add: that is the user's
// text and could hold any cue.
std::string_view reader_words(std::string_view detail) {
    // Without the marker, find gives npos and substr keeps the whole message.
    return detail.substr(0, detail.find("; last read: "));
}

std::string json_reason(std::string_view words) {
    for (const auto& reason : kJsonReasons) {
        if (words.find(reason.cue) != std::string_view::npos) {
            return std::string(reason.text);
        }
    }
    // A value of the wrong kind names its member as a JSON pointer at the end.
    if (const auto at = words.rfind(" at /"); at != std::string_view::npos) {
        // Adding 4 passes over " at " but keeps the slash, so a message ending in " at /a/b" names
        // the item "/a/b".
        return "項目 " + std::string(words.substr(at + 4)) + " の値が正しくありません。";
    }
    return "JSON として読み取れません。";
}

// Decides how json_fault_place walks back from the reported byte. A message with none of these
// three phrases, such as one about an unexpected end of input, counts as Whole.
FaultToken fault_token(std::string_view words) {
    if (words.find("invalid literal") != std::string_view::npos ||
        words.find("invalid number") != std::string_view::npos) {
        return FaultToken::BrokenLiteral;
    }
    return words.find("invalid string") != std::string_view::npos ? FaultToken::BrokenString
                                                                  : FaultToken::Whole;
}

}  // namespace

SettingsFault describe_settings_fault(const core::SettingsError& error,
                                      std::optional<std::string_view> text) {
    if (error.kind == core::SettingsError::Kind::Io) {
        // The reader has said it in Japanese already, with what to do.
        if (error.detail == core::failure_message(core::FailureKind::NotUtf8)) {
            return {error.detail, {}, {}};
        }
        return {"ファイルを読み込めません: " + error.detail, {}, {}};
    }
    const std::string_view words = reader_words(error.detail);
    SettingsFault fault{json_reason(words), {}, {}};
    static const std::regex place("line ([0-9]+), column ([0-9]+)");
    // A named copy, because the matches in `found` are iterators into the searched string and are
    // read after the search.
    const std::string said(words);
    if (std::smatch found; text && std::regex_search(said, found, place)) {
        const TextPlace at = json_fault_place(*text, std::stoul(found[1].str()),
                                              std::stoul(found[2].str()), fault_token(words));
        fault.line = at.line;
        fault.column = at.column;
        fault.text = std::to_string(at.line) + " 行目 " + std::to_string(at.column) +
                     " 列目（この位置かその直前）: " + fault.text;
    }
    return fault;
}

std::string settings_read_failure_message(const core::SettingsError& error, const fs::path& path) {
    if (error.kind != core::SettingsError::Kind::Json) {
        return core::settings_error_message(error);
    }
    std::cerr << "[settings] 設定ファイルを読み込めません: " << path.string() << ": "
              << error.detail << std::endl;
    const auto text = core::read_file(path);
    // The error is built anew with the same kind and the Japanese fault as its detail, so
    // settings_error_message is not given the reader's own words. If the second read fails, the
    // reason is still told, just without a place.
    return core::settings_error_message(
        {error.kind, describe_settings_fault(
                         error, text ? std::optional<std::string_view>(*text) : std::nullopt)
                         .text});
}

core::Result<std::optional<SettingsFileProblem>, std::string> inspect_settings_file(
    const fs::path& config_folder) {
    auto path = settings_file_path(config_folder);
    if (!path) {
        return core::err(std::move(path).error());
    }
    const auto read = core::read_settings_file(*path);
    if (read) {
        return std::optional<SettingsFileProblem>();
    }
    // The reader's English and its excerpt, which may cut a character, are for the log only.
    std::cerr << "[settings] 設定ファイルを読み込めません: " << path->string() << ": "
              << read.error().detail << std::endl;
    // The place is found in the text as it is now; unreadable now, it is not looked for.
    const auto text = core::read_file(*path);
    // The view borrows from `text`, which lives until the return; the fault keeps only its own
    // string and numbers.
    return std::optional<SettingsFileProblem>(SettingsFileProblem{
        *path, describe_settings_fault(
                   read.error(), text ? std::optional<std::string_view>(*text) : std::nullopt)});
}

std::optional<answers::SettingsFileProblem> settings_file_problem_answer(
    const std::optional<SettingsFileProblem>& problem) {
    if (!problem) {
        return std::nullopt;
    }
    return answers::SettingsFileProblem{problem->file.string(),
                                        problem->file.parent_path().string(), problem->fault.text,
                                        problem->fault.line, problem->fault.column};
}

core::Result<std::optional<fs::path>, std::string> set_aside_settings_file(
    const fs::path& config_folder, std::chrono::system_clock::time_point now) {
    // Held from the check to the rename. Otherwise a persist_settings on another thread could put
    // a good file at this path in between, and that one would be moved aside.
    std::lock_guard lock(settings_file_mutex());
    auto path = settings_file_path(config_folder);
    if (!path) {
        return core::err(std::move(path).error());
    }
    // A missing file leaves here too, since reading it gives the defaults and counts as a success.
    if (core::read_settings_file(*path)) {
        return std::optional<fs::path>();
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Fills the caller's own struct, where plain localtime would use one shared by all threads.
    localtime_r(&seconds, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    const std::string stem =
        path->filename().string() + std::string(kBrokenSettingsInfix) + stamp.data();
    // The move itself finds out whether a name is taken, so there is no gap between a check and
    // the rename. file_exists leads to the next number; every other outcome leaves the loop.
    for (int number = 1;; ++number) {
        const fs::path aside =
            path->parent_path() / (number == 1 ? stem : stem + "-" + std::to_string(number));
        const auto moved = core::move_no_replace(*path, aside);
        if (moved) {
            // The result is not looked at: the file already has its new name, so the new path is
            // the answer either way.
            core::sync_folder(path->parent_path());
            return std::optional<fs::path>(aside);
        }
        // The mutex binds only code that takes it, so another program can still remove the file
        // after the read above.
        if (moved.error() == std::errc::no_such_file_or_directory) {
            return std::optional<fs::path>();
        }
        if (moved.error() != std::errc::file_exists) {
            std::cerr << "[settings] " << path->string() << ": " << moved.error().message()
                      << std::endl;
            return core::err(std::string(kSetAsideFailedPrefix) +
                             core::io_failure_message(moved.error()));
        }
    }
}

}  // namespace vellumtrack::app

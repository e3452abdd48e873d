#include "start_failure.hpp"

#include <string_view>

#include "app_state.hpp"

namespace vellumtrack::app {

namespace {

constexpr char kLedgerKeptText[] =
    "このファイルは変更せず、そのまま残してあります。\n"
    "バックアップがあれば、Vellumtrack を閉じたままこのファイルをバックアップで置き換えてから、"
    "起動し直してください。\n"
    "このファイルを別の場所へ移してから起動すると、処理履歴は空から始まります。その場合、"
    "これまでに処理したノートも、次の実行でもう一度処理されます。";

constexpr char kFolderText[] =
    "このフォルダを作れませんでした。フォルダとその上のフォルダに書き込めるか、ディスクに空きが"
    "あるかを確かめてから、起動し直してください。何も書き込んでいません。";

constexpr char kFolderUnknownText[] =
    "ホームフォルダと環境変数 XDG_DATA_HOME を確かめてから、起動し直してください。"
    "何も書き込んでいません。";

constexpr char kProgramDamagedText[] =
    "プログラムのファイルが壊れているおそれがあります。Vellumtrack を入れ直してから起動して"
    "ください。設定と処理履歴には何も書き込んでいません。";

constexpr char kScheduledText[] = "このため、今回の定期実行は行われませんでした。";

// The database library's own texts of the failures a user can do something about, and what the
// box says for them.
struct LibraryText {
    std::string_view library;
    std::string_view shown;
};
constexpr LibraryText kLedgerLibraryTexts[] = {
    {"file is not a database", "このファイルはデータベースではないか、壊れています"},
    {"is locked", "ほかのプログラムがこのファイルを使っています（ロック中）"},
    {"readonly database", "このファイルは読み取り専用で、書き込めません"},
    {"disk is full", "ディスクの空きが足りません"},
};

// The ledger's failure in Japanese where the library's text is a known case; the rest as it is.
std::string shown_failure(const std::string& failure) {
    if (!failure.starts_with(kLedgerOpenFailedPrefix)) {
        return failure;
    }
    const std::string_view library =
        std::string_view(failure).substr(kLedgerOpenFailedPrefix.size());
    for (const auto& known : kLedgerLibraryTexts) {
        if (library.find(known.library) != std::string_view::npos) {
            return std::string(kLedgerOpenFailedPrefix) + std::string(known.shown);
        }
    }
    return failure;
}

}  // namespace

StartFailureNotice start_failure_notice(const std::string& failure,
                                        const std::filesystem::path& data_folder, bool scheduled) {
    std::string text = shown_failure(failure) + "\n\n";
    if (failure.starts_with(kLedgerOpenFailedPrefix)) {
        text += "ファイル: " + (data_folder / kLedgerFileName).string() + "\n\n" + kLedgerKeptText;
    } else if (failure == kAppDataFolderNotCreatedText && !data_folder.empty()) {
        text += "フォルダ: " + data_folder.string() + "\n\n" + kFolderText;
    } else if (failure == kAppDataFolderUnknownText || failure == kAppDataFolderNotCreatedText) {
        text += kFolderUnknownText;
    } else {
        text += kProgramDamagedText;
    }
    if (scheduled) {
        text += std::string("\n\n") + kScheduledText;
    }
    return {kStartFailureTitle, kStartFailureHeadline, std::move(text)};
}

}  // namespace vellumtrack::app

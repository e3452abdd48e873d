/*
 * Builds the notice for a start that failed, working from the failure text alone.
 * start_failure_notice compares it with known prefixes and messages, the narrowest case first, and
 * adds the file or folder concerned and what to do; a text it does not know gets the advice for a
 * damaged program. The comparisons work only while the failing code builds its texts from the same
 * constants.
 */
#include "start_failure.hpp"

#include <string_view>

#include "app_state.hpp"
#include "failure_kind.hpp"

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

// A ledger that is not a database: its kind's own remedy gives way to the longer one above.
bool ledger_not_a_database(const std::string& failure) {
    // Only the `what` part is compared, so the text may go on after it, for example with a remedy.
    const std::string_view what = core::failure_text(core::FailureKind::NotADatabase).what;
    return failure.starts_with(std::string(kLedgerOpenFailedPrefix) + std::string(what));
}

}  // namespace

StartFailureNotice start_failure_notice(const std::string& failure,
                                        const std::filesystem::path& data_folder, bool scheduled) {
    const std::string file = "ファイル: " + (data_folder / kLedgerFileName).string();
    std::string text;
    // Has to come before the plain prefix test below, which such a failure would pass as well. The
    // text is put together afresh here, which leaves out whatever followed `what` in `failure`.
    if (ledger_not_a_database(failure)) {
        text = std::string(kLedgerOpenFailedPrefix) +
               std::string(core::failure_text(core::FailureKind::NotADatabase).what) + "\n\n" +
               file + "\n\n" + kLedgerKeptText;
    } else if (failure.starts_with(kLedgerOpenFailedPrefix)) {
        text = failure + "\n\n" + file;
    } else if (failure == kAppDataFolderNotCreatedText && !data_folder.empty()) {
        // An empty `data_folder` gives no path to show, so the same failure then falls to the next
        // branch and its advice about the home folder.
        text = failure + "\n\nフォルダ: " + data_folder.string() + "\n\n" + kFolderText;
    } else if (failure == kAppDataFolderUnknownText || failure == kAppDataFolderNotCreatedText) {
        text = failure + "\n\n" + kFolderUnknownText;
    } else {
        text = failure + "\n\n" + kProgramDamagedText;
    }
    if (scheduled) {
        text += std::string("\n\n") + kScheduledText;
    }
    return {kStartFailureTitle, kStartFailureHeadline, std::move(text)};
}

}  // namespace vellumtrack::app

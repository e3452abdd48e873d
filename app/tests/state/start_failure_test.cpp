#include "start_failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_state.hpp"

namespace vellumtrack::app {
namespace {

// Each failure names what it concerns and the way forward; the failure's own text comes first.
TEST(StartFailure, TheNoticeNamesThePlaceAndWhatTheUserCanDo) {
    const std::filesystem::path data = "/home/user/.local/share/app.vellumtrack.desktop";
    struct Case {
        std::string failure;
        bool scheduled;
        std::vector<std::string> pieces;
        std::string shown = failure;
    };
    const std::string ledger(kLedgerOpenFailedPrefix);
    const Case cases[] = {
        {ledger + "file is not a database",
         false,
         {"ファイル: " + (data / "processing-ledger.sqlite3").string(), "そのまま残してあります",
          "次の実行でもう一度処理されます"},
         ledger + "このファイルはデータベースではないか、壊れています"},
        {std::string(kAppDataFolderNotCreatedText),
         true,
         {"フォルダ: " + data.string(), "何も書き込んでいません",
          "今回の定期実行は行われませんでした"}},
        {"page script missing", false, {"入れ直して"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        const auto notice = start_failure_notice(c.failure, data, c.scheduled);
        EXPECT_EQ(notice.title, "Vellumtrack を起動できません");
        EXPECT_TRUE(notice.text.starts_with(c.shown + "\n\n")) << notice.text;
        for (const auto& piece : c.pieces) {
            EXPECT_NE(notice.text.find(piece), std::string::npos) << piece << "\n" << notice.text;
        }
        EXPECT_EQ(notice.text.find("定期実行") != std::string::npos, c.scheduled);
    }
}

// The database library's failures that a user can act on are said in Japanese; any other text of
// the library stays as it came.
TEST(StartFailure, TheLedgersKnownFailuresAreSaidInJapanese) {
    const std::string ledger(kLedgerOpenFailedPrefix);
    const std::pair<std::string, std::string> cases[] = {
        {"file is not a database", "このファイルはデータベースではないか、壊れています"},
        {"database is locked", "ほかのプログラムがこのファイルを使っています（ロック中）"},
        {"attempt to write a readonly database", "このファイルは読み取り専用で、書き込めません"},
        {"database or disk is full", "ディスクの空きが足りません"},
        {"unable to open database file", "unable to open database file"},
    };
    for (const auto& [library, shown] : cases) {
        const auto notice = start_failure_notice(ledger + library, "/data", false);
        EXPECT_TRUE(notice.text.starts_with(ledger + shown + "\n\n")) << notice.text;
    }
}

}  // namespace
}  // namespace vellumtrack::app

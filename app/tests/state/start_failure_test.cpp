#include "start_failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_state.hpp"
#include "failure_kind.hpp"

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
        // The longer way forward of a damaged ledger stands in for its kind's own remedy.
        {ledger + core::failure_message(core::FailureKind::NotADatabase),
         false,
         {"ファイル: " + (data / "processing-ledger.sqlite3").string(), "そのまま残してあります",
          "次の実行でもう一度処理されます"},
         ledger + "このファイルはデータベースではないか、壊れています"},
        {ledger + core::failure_message(core::FailureKind::DatabaseLocked),
         false,
         {"ファイル: " + (data / "processing-ledger.sqlite3").string()}},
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

// Only a damaged ledger is told to be replaced by a backup or moved away: for a locked or full
// one that would lose the history for nothing.
TEST(StartFailure, OnlyADamagedLedgerIsToldToBeReplaced) {
    const std::string ledger(kLedgerOpenFailedPrefix);
    for (const auto kind : {core::FailureKind::DatabaseLocked, core::FailureKind::DiskFull,
                            core::FailureKind::ReadOnlyDatabase, core::FailureKind::CannotOpen}) {
        const auto notice =
            start_failure_notice(ledger + core::failure_message(kind), "/data", false);
        EXPECT_EQ(notice.text.find("別の場所へ移して"), std::string::npos) << notice.text;
    }
    const auto damaged = start_failure_notice(
        ledger + core::failure_message(core::FailureKind::NotADatabase), "/data", false);
    EXPECT_NE(damaged.text.find("別の場所へ移して"), std::string::npos) << damaged.text;
}

}  // namespace
}  // namespace vellumtrack::app

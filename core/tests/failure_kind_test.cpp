/*
 * Pins how errors from the system and from SQLite are sorted into failure kinds, and how a kind
 * becomes the Japanese text shown to the user. An error number or result code is first mapped to a
 * kind, and the kind then supplies a sentence on what happened and one on the remedy. An error of
 * no known kind carries its number instead. The last test follows the whole path with a real file,
 * from a failed ledger open to its display text.
 */
#include "failure_kind.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "processing_ledger.hpp"
#include "test_support.hpp"

namespace vellumtrack::core {
namespace {

constexpr FailureKind kAllKinds[] = {
    FailureKind::DiskFull,      FailureKind::ReadOnly,     FailureKind::NoPermission,
    FailureKind::Missing,       FailureKind::TimedOut,     FailureKind::Unreachable,
    FailureKind::DeviceError,   FailureKind::NameTooLong,  FailureKind::NotUtf8,
    FailureKind::CannotOpen,    FailureKind::NotADatabase, FailureKind::DatabaseLocked,
    FailureKind::NoUserManager, FailureKind::Unknown,
};

// Each kind says what happened and what to do, in that order, and no two kinds say the same.
TEST(FailureKind, EachKindSaysWhatHappenedAndWhatToDo) {
    // These texts are compared word for word, so a change of wording has to be made here as well.
    // Adjacent literals join without a space, which lets a sentence break anywhere.
    const struct Case {
        FailureKind kind;
        const char* message;
    } cases[] = {
        {FailureKind::DiskFull,
         "ディスクに空きがありません。空き容量を増やしてから、もう一度試してください。"},
        {FailureKind::ReadOnly,
         "読み取り専用の場所のため書き込めません。書き込めるフォルダを選び直すか、書き込めるように"
         "してから、もう一度試してください。"},
        {FailureKind::NoPermission,
         "アクセスする権限がありません。フォルダとファイルの権限を確かめてから、もう一度試して"
         "ください。"},
        {FailureKind::Missing,
         "フォルダかファイルが見つかりません。移動や削除をしていないか、外付けディスクやネット"
         "ワークの接続を確かめてから、もう一度試してください。"},
        {FailureKind::TimedOut,
         "時間内に応答がありませんでした。ネットワークの接続を確かめ、しばらくしてからもう一度"
         "試してください。"},
        {FailureKind::NotADatabase,
         "このファイルはデータベースではないか、壊れています。Vellumtrack を閉じ、バックアップが"
         "あればこのファイルをバックアップで置き換えてから起動し直してください。"},
        {FailureKind::DatabaseLocked,
         "ほかのプログラムがこのファイルを使っています（ロック中）。そのプログラムを終えてから、"
         "もう一度試してください。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_message(c.kind), c.message);
    }
    // Collects the first sentences across the loop. A repeated one makes insert return false in
    // its second member, which fails the check for the later kind.
    std::set<std::string> seen;
    for (const FailureKind kind : kAllKinds) {
        const FailureText text = failure_text(kind);
        SCOPED_TRACE(std::string(text.what));
        EXPECT_FALSE(text.what.empty());
        EXPECT_FALSE(text.remedy.empty());
        // A sentence each, joined by the message; neither brings its own end.
        EXPECT_FALSE(text.what.ends_with("。"));
        EXPECT_FALSE(text.remedy.ends_with("。"));
        // The joining adds both full stops. For DiskFull, "ディスクに空きがありません" and its remedy each get
        // one "。", so a part that brought its own would show it doubled.
        EXPECT_EQ(failure_message(kind),
                  std::string(text.what) + "。" + std::string(text.remedy) + "。");
        EXPECT_TRUE(seen.insert(std::string(text.what)).second);
    }
}

// Errors with the same remedy share a kind: a full disk and an exhausted quota both need space
// freed, and a missing path and a non-directory in the path both count as Missing. EEXIST and
// EBADF stay Unknown.
TEST(FailureKind, TheSystemsErrorsAreSortedByWhatTheUserCanDo) {
    const struct Case {
        int error_number;
        FailureKind kind;
    } cases[] = {
        {ENOSPC, FailureKind::DiskFull},       {EDQUOT, FailureKind::DiskFull},
        {EROFS, FailureKind::ReadOnly},        {EACCES, FailureKind::NoPermission},
        {EPERM, FailureKind::NoPermission},    {ENOENT, FailureKind::Missing},
        {ENOTDIR, FailureKind::Missing},       {ETIMEDOUT, FailureKind::TimedOut},
        {ENOTCONN, FailureKind::Unreachable},  {ESTALE, FailureKind::Unreachable},
        {ENOMEDIUM, FailureKind::Unreachable}, {EHOSTUNREACH, FailureKind::Unreachable},
        {EIO, FailureKind::DeviceError},       {ENAMETOOLONG, FailureKind::NameTooLong},
        {EILSEQ, FailureKind::NotUtf8},        {EEXIST, FailureKind::Unknown},
        {EBADF, FailureKind::Unknown},
    };
    for (const auto& c : cases) {
        // Two error_code values with the same number but different categories don't compare equal.
        // Both categories are therefore tried, so that sorting can't depend on where the error
        // came from.
        const std::error_code error(c.error_number, std::generic_category());
        SCOPED_TRACE(error.message());
        EXPECT_EQ(failure_kind_of(error), c.kind);
        // The same error as the system category reports it.
        EXPECT_EQ(failure_kind_of(std::error_code(c.error_number, std::system_category())), c.kind);
    }
}

// SQLite keeps the primary code in the low eight bits of an extended one. SQLITE_BUSY_TIMEOUT is
// 773, and 773 & 0xff is 5, SQLITE_BUSY, so both give DatabaseLocked. A read-only database has a
// kind of its own, apart from the ReadOnly that EROFS gives.
TEST(FailureKind, SqlitesResultCodesAreSortedByWhatTheUserCanDo) {
    const struct Case {
        int code;
        FailureKind kind;
    } cases[] = {
        {SQLITE_NOTADB, FailureKind::NotADatabase},
        {SQLITE_CORRUPT, FailureKind::NotADatabase},
        {SQLITE_CORRUPT_INDEX, FailureKind::NotADatabase},
        {SQLITE_BUSY, FailureKind::DatabaseLocked},
        {SQLITE_BUSY_TIMEOUT, FailureKind::DatabaseLocked},
        {SQLITE_LOCKED, FailureKind::DatabaseLocked},
        {SQLITE_READONLY, FailureKind::ReadOnlyDatabase},
        {SQLITE_READONLY_DIRECTORY, FailureKind::ReadOnlyDatabase},
        {SQLITE_FULL, FailureKind::DiskFull},
        {SQLITE_IOERR_WRITE, FailureKind::DeviceError},
        {SQLITE_CANTOPEN, FailureKind::CannotOpen},
        {SQLITE_PERM, FailureKind::NoPermission},
        {SQLITE_ERROR, FailureKind::Unknown},
        {SQLITE_CONSTRAINT_PRIMARYKEY, FailureKind::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sqlite3_errstr(c.code));
        EXPECT_EQ(sqlite_failure_kind(c.code), c.kind);
    }
}

// The library's own words never reach the user; an error of no known kind is told by its number.
TEST(FailureKind, AnErrorOfNoKnownKindIsToldByItsNumberInJapanese) {
    // EEXIST is one of the numbers sorted as Unknown above, so its text must carry the number.
    const std::error_code exists(EEXIST, std::generic_category());
    const std::string io = io_failure_message(exists);
    EXPECT_NE(io.find("（エラー番号 " + std::to_string(EEXIST) + "）"), std::string::npos) << io;
    EXPECT_EQ(io.find(exists.message()), std::string::npos) << io;

    // The full extended code must appear, 1555 here, and not just the primary 19, since only the
    // full code tells which constraint failed.
    const std::string database = sqlite_failure_message(SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_NE(
        database.find("（SQLite コード " + std::to_string(SQLITE_CONSTRAINT_PRIMARYKEY) + "）"),
        std::string::npos)
        << database;
    // Full equality shows that an error of a known kind gets the kind's text alone, with no number
    // added.
    EXPECT_EQ(io_failure_message(std::make_error_code(std::errc::no_space_on_device)),
              failure_message(FailureKind::DiskFull));
    EXPECT_EQ(sqlite_failure_message(SQLITE_BUSY), failure_message(FailureKind::DatabaseLocked));
}

// A ledger file that is not a database: the display text names the kind, not SQLite's English.
TEST(FailureKind, TheLedgersFailureIsToldByItsKind) {
    testing::TempFolder temp;
    const std::filesystem::path file = temp / "ledger.sqlite3";
    // A valid SQLite file starts with a fixed header string, which a run of x lacks. The file must
    // not be empty, because SQLite accepts a zero-length file as a new database.
    testing::put(file, std::string(4096, 'x'));
    // SQLite can put off reading the file until the first statement, so the failure shows that
    // open_ledger already uses the database before it returns.
    auto ledger = open_ledger(file.string());
    // Stops the test here if the open succeeded, because the next lines read the error.
    ASSERT_FALSE(ledger.ok());
    // The ledger's message is a fixed lead-in followed by the kind's whole text, so both parts
    // have to match.
    EXPECT_EQ(ledger_error_message(ledger.error()), "処理履歴データベースの操作に失敗しました: " +
                                                        failure_message(FailureKind::NotADatabase));
    // This layer's own texts are Japanese already and stay as they are.
    EXPECT_EQ(ledger_error_message(LedgerError::sqlite("列 state の値を読み取れません")),
              "処理履歴データベースの操作に失敗しました: 列 state の値を読み取れません");
}

}  // namespace
}  // namespace vellumtrack::core

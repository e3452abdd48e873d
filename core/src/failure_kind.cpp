/*
 * Turns failures of file input and output and of SQLite into Japanese text for the user, each made
 * of what happened and what to do about it. An error code or SQLite result code is first reduced
 * to a FailureKind, and one table of texts serves both sources. When a code maps to no known kind,
 * the two message functions for raw codes write their own sentence with the number in it, so the
 * failure can still be identified. Nothing here keeps state, so the functions can be called in any
 * order.
 */
#include "failure_kind.hpp"

#include <sqlite3.h>

#include <cerrno>

namespace vellumtrack::core {

namespace {

constexpr std::string_view kTryAgain = "もう一度試してください";

// Adds the full stop after both parts, so neither may end in one: a text ending in "。" would show
// it twice. Full stops between sentences inside a remedy stay as written.
std::string sentences(std::string_view what, std::string_view remedy) {
    return std::string(what) + "。" + std::string(remedy) + "。";
}

}  // namespace

FailureText failure_text(FailureKind kind) {
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // without a text. Until it has one, such a kind gets the general text after the switch.
    switch (kind) {
        case FailureKind::DiskFull:
            return {"ディスクに空きがありません", "空き容量を増やしてから、もう一度試してください"};
        case FailureKind::ReadOnly:
            return {"読み取り専用の場所のため書き込めません",
                    "書き込めるフォルダを選び直すか、書き込めるようにしてから、もう一度試して"
                    "ください"};
        case FailureKind::NoPermission:
            return {"アクセスする権限がありません",
                    "フォルダとファイルの権限を確かめてから、もう一度試してください"};
        case FailureKind::Missing:
            return {"フォルダかファイルが見つかりません",
                    "移動や削除をしていないか、外付けディスクやネットワークの接続を確かめてから、"
                    "もう一度試してください"};
        case FailureKind::TimedOut:
            return {"時間内に応答がありませんでした",
                    "ネットワークの接続を確かめ、しばらくしてからもう一度試してください"};
        case FailureKind::Unreachable:
            return {"保存先のディスクやネットワーク上の場所に接続できません",
                    "外付けディスクやネットワークの接続を確かめてから、もう一度試してください"};
        case FailureKind::DeviceError:
            return {"ディスクの読み書きでエラーが起きました",
                    "ディスクの接続と状態を確かめてから、もう一度試してください"};
        case FailureKind::NameTooLong:
            return {"ファイル名かフォルダのパスが長すぎます",
                    "設定のファイル名の形式か出力フォルダを短くしてから、もう一度試してください"};
        case FailureKind::NotUtf8:
            return {"ファイルの内容が UTF-8 の文字列ではありません",
                    "ファイルを UTF-8 で保存し直してから、もう一度試してください"};
        case FailureKind::CannotOpen:
            return {"データベースのファイルを開けません",
                    "ファイルとそのフォルダがあり、読み書きできるかを確かめてから、もう一度試して"
                    "ください"};
        case FailureKind::ReadOnlyDatabase:
            return {"このファイルは読み取り専用で、書き込めません",
                    "ファイルとそのフォルダに書き込めるようにしてから、もう一度試してください"};
        case FailureKind::NotADatabase:
            return {"このファイルはデータベースではないか、壊れています",
                    "Vellumtrack を閉じ、バックアップがあればこのファイルをバックアップで置き換えて"
                    "から起動し直してください"};
        case FailureKind::DatabaseLocked:
            return {"ほかのプログラムがこのファイルを使っています（ロック中）",
                    "そのプログラムを終えてから、もう一度試してください"};
        // Neither mapping below yields this kind; a caller has to pass it itself.
        case FailureKind::NoUserManager:
            return {"このセッションでは systemd のユーザーマネージャーが動いていません",
                    "デスクトップに通常どおりログインしたセッション（systemd のユーザーマネージャー"
                    "が動いているセッション）で Vellumtrack を起動し直してから、定期実行を設定し直"
                    "してください。それまでは、ダッシュボードの「実行」から手動で処理できます"};
        case FailureKind::Unknown:
            break;
    }
    return {"予期しないエラーが起きました", kTryAgain};
}

std::string failure_message(FailureKind kind) {
    const FailureText text = failure_text(kind);
    return sentences(text.what, text.remedy);
}

FailureKind failure_kind_of(const std::error_code& error) {
    // The system category's numbers are errno values here too, also those that have no
    // std::errc (a used-up quota, a stale network handle, a removed medium).
    if (error.category() != std::generic_category() && error.category() != std::system_category()) {
        // Numbers of other categories mean something else: value 1 of the iostream category is a
        // stream error, but would read as EPERM here.
        return FailureKind::Unknown;
    }
    switch (error.value()) {
        case ENOSPC:
        case EDQUOT:
            return FailureKind::DiskFull;
        case EROFS:
            return FailureKind::ReadOnly;
        case EACCES:
        case EPERM:
            return FailureKind::NoPermission;
        case ENOENT:
        // A part of the path that is a file, not a folder, also means that the path wanted is not
        // there.
        case ENOTDIR:
            return FailureKind::Missing;
        case ETIMEDOUT:
            return FailureKind::TimedOut;
        case ENODEV:
        case ENXIO:
        case ENOMEDIUM:
        case ENOTCONN:
        case ESTALE:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
            return FailureKind::Unreachable;
        case EIO:
            return FailureKind::DeviceError;
        case ENAMETOOLONG:
            return FailureKind::NameTooLong;
        case EILSEQ:
            return FailureKind::NotUtf8;
        // Zero, the value of an error_code that holds no error, ends here too, so callers check
        // for a failure first.
        default:
            return FailureKind::Unknown;
    }
}

FailureKind sqlite_failure_kind(int result_code) {
    // The low byte is the primary result code; extended codes add detail above it.
    // SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10, SQLITE_IOERR. Without the mask, extended
    // codes would fall through to Unknown.
    switch (result_code & 0xff) {
        case SQLITE_FULL:
            return FailureKind::DiskFull;
        case SQLITE_READONLY:
            // Kept apart from ReadOnly, whose remedy offers choosing another folder; this one
            // speaks of the database file and its folder.
            return FailureKind::ReadOnlyDatabase;
        case SQLITE_PERM:
            return FailureKind::NoPermission;
        case SQLITE_IOERR:
            return FailureKind::DeviceError;
        case SQLITE_CANTOPEN:
            return FailureKind::CannotOpen;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return FailureKind::NotADatabase;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return FailureKind::DatabaseLocked;
        default:
            return FailureKind::Unknown;
    }
}

std::string io_failure_message(const std::error_code& error) {
    const FailureKind kind = failure_kind_of(error);
    if (kind != FailureKind::Unknown) {
        return failure_message(kind);
    }
    return sentences("ファイルの読み書きで予期しないエラーが起きました（エラー番号 " +
                         std::to_string(error.value()) + "）",
                     kTryAgain);
}

std::string sqlite_failure_message(int result_code) {
    const FailureKind kind = sqlite_failure_kind(result_code);
    if (kind != FailureKind::Unknown) {
        return failure_message(kind);
    }
    // Shows the code unmasked, so its detail survives: SQLITE_CONSTRAINT_UNIQUE masks to 19, which
    // has no kind, and the message says 2067.
    return sentences("データベースで予期しないエラーが起きました（SQLite コード " +
                         std::to_string(result_code) + "）",
                     kTryAgain);
}

}  // namespace vellumtrack::core

/*
 * Turns the error values of the two note runs into what is shown and recorded: a Japanese message,
 * an error category, and who is charged or what the failure proves. The functions keep no state
 * and read only the error they are given. RunNotesError's factories render the driver's or the
 * ledger's error to text at once, and run_notes_error_message later frames that stored text, so
 * the original error's kind is gone by then.
 */
#include "pipeline_interfaces.hpp"

namespace vellumtrack::core {

// Kinds whose sentence is complete by itself drop error.message, so a detail put there for
// LoginLost, Stopped, NoteMissing or WindowClosed does not reach the text.
std::string automation_error_message(const AutomationError& error) {
    switch (error.kind) {
        case AutomationError::Kind::LoginLost:
            return "HiNotesへのログインが確認できません";
        case AutomationError::Kind::UiMismatch:
            return "HiNotesの画面構成が想定と異なります: " + error.message;
        case AutomationError::Kind::Timeout:
            return "HiNotesの処理待機がタイムアウトしました: " + error.message;
        case AutomationError::Kind::ExportDownload:
            return "エクスポートのダウンロードに失敗しました: " + error.message;
        case AutomationError::Kind::Stopped:
            return "停止の指示によりノート一覧の読み取りを中断しました";
        case AutomationError::Kind::SiteUnreachable:
            return "HiNotesに接続できません: " + error.message;
        case AutomationError::Kind::NoteMissing:
            return "HiNotesにこのノートが見つかりません（削除された可能性があります）";
        case AutomationError::Kind::WindowClosed:
            return "HiNotesウィンドウが開かれていません";
        case AutomationError::Kind::Other:
            break;
    }
    return "HiNotesの操作に失敗しました: " + error.message;
}

// Coarser than the message: ExportDownload, SiteUnreachable and other kinds with a text of their
// own become Other, so the category alone cannot tell them apart.
ErrorCategory automation_error_category(const AutomationError& error) {
    switch (error.kind) {
        case AutomationError::Kind::LoginLost:
            return ErrorCategory::LoginLost;
        case AutomationError::Kind::UiMismatch:
            return ErrorCategory::UiMismatch;
        case AutomationError::Kind::Timeout:
            return ErrorCategory::Timeout;
        case AutomationError::Kind::ExportDownload:
        case AutomationError::Kind::Other:
        case AutomationError::Kind::Stopped:
        case AutomationError::Kind::SiteUnreachable:
        case AutomationError::Kind::NoteMissing:
        case AutomationError::Kind::WindowClosed:
            break;
    }
    return ErrorCategory::Other;
}

// outside_note overrides the kind: a Timeout is charged to the note, the same Timeout with
// outside_note set is not. about_note is not consulted here.
Blame automation_error_blame(const AutomationError& error) {
    const bool elsewhere = error.kind == AutomationError::Kind::LoginLost ||
                           error.kind == AutomationError::Kind::SiteUnreachable ||
                           error.kind == AutomationError::Kind::WindowClosed || error.outside_note;
    return elsewhere ? Blame::Elsewhere : Blame::Note;
}

std::string resummary_error_message(const ResummaryError& error) {
    switch (error.kind) {
        case ResummaryError::Kind::Auth:
            return "再要約エンジンの認証に失敗しました。" +
                   (error.message.empty() ? std::string("認証設定を確認してください")
                                          : error.message);
        case ResummaryError::Kind::UsageLimit:
            return "利用上限に達しました。しばらく時間を置いて再試行するか、設定で別の再要約エンジ"
                   "ンに"
                   "切り替えてください";
        case ResummaryError::Kind::Connection:
            return "再要約エンジンへの接続に失敗しました: " + error.message;
        case ResummaryError::Kind::Stopped:
            return "停止の指示により再要約を中断しました";
        case ResummaryError::Kind::Other:
            break;
    }
    return "再要約に失敗しました: " + error.message;
}

// Auth and UsageLimit override the evidence field, even its default Unproven; the other kinds pass
// on what the error carries.
FailureEvidence resummary_error_evidence(const ResummaryError& error) {
    switch (error.kind) {
        case ResummaryError::Kind::Auth:
        case ResummaryError::Kind::UsageLimit:
            return FailureEvidence::Service;
        case ResummaryError::Kind::Connection:
        case ResummaryError::Kind::Stopped:
        case ResummaryError::Kind::Other:
            break;
    }
    return error.evidence;
}

RunNotesError RunNotesError::list_failed(const AutomationError& error) {
    // ledger_waiting keeps its default 0 here, which leaves the count out of the message until a
    // caller sets it.
    return {Kind::ListFailed, automation_error_message(error)};
}

RunNotesError RunNotesError::ledger(const LedgerError& error) {
    return {Kind::Ledger, ledger_error_message(error)};
}

std::string run_notes_error_message(const RunNotesError& error) {
    switch (error.kind) {
        case RunNotesError::Kind::ListFailed:
            // The count is worded as a lower bound and added only above zero: 3 waiting notes
            // append "（未処理のノート 3件以上）".
            return "ノート一覧の取得に失敗しました: " + error.payload +
                   (error.ledger_waiting > 0
                        ? "（未処理のノート " + std::to_string(error.ledger_waiting) + "件以上）"
                        : std::string());
        case RunNotesError::Kind::OutputRootMissing:
            return "出力フォルダが設定されていません。設定で出力フォルダを指定してください";
        case RunNotesError::Kind::Ledger:
            break;
    }
    return error.payload;
}

}  // namespace vellumtrack::core

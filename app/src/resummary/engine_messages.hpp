// What the user reads when a re-summary engine fails: in Japanese, what happened and what to do.
// The raw text of a library or of the Codex tool never reaches that message; it goes to the log
// line on standard error instead.
#pragma once

#include <string>
#include <string_view>

#include "http_client.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kRetryLaterText = "しばらくしてから再試行してください";
inline constexpr std::string_view kCheckNetworkText =
    "ネットワーク接続を確認してから再試行してください";
inline constexpr std::string_view kCodexLoginRemedyText =
    "ターミナルで `codex login` を実行してサインインし直してから再試行してください";
inline constexpr std::string_view kCodexOfflineText =
    "Codex CLI がネットワークに接続できません。ネットワーク接続を確認してから再試行してください";
inline constexpr std::string_view kCodexStreamDroppedText =
    "Codex CLI の通信が途中で切断されました。しばらくしてから再試行してください";
inline constexpr std::string_view kCodexNoteStreamDroppedText =
    "このノートの再要約中に Codex CLI の通信が途中で切断されました";

// "[resummary] " and the text, one line on standard error.
void log_engine_detail(std::string_view text);

// A failing HTTP status of the OpenAI API: a short reason with the status, and the remedy where
// there is one, such as "サービスが一時的に利用できません（HTTPステータス
// 503）。しばらくしてから再試行 してください".
std::string http_status_text(long status);

// A transfer that failed with the engine judged out: what happened and what to do.
std::string transfer_outage_text(platform::TransferFailure failure);

// The same failure while the engine answers its small question: this note's own.
std::string transfer_note_text(platform::TransferFailure failure);

// A transfer that may have failed for this exchange alone: a time-out, no reply, or a connection
// dropped on its way. The others never reached a server that answers.
bool may_be_the_notes_own(platform::TransferFailure failure);

}  // namespace vellumtrack::app

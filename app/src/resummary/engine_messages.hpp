// What the user reads when a re-summary engine fails: in Japanese, what happened and what to do.
// The raw text of a library or of the Codex tool never reaches that message; it goes to the log
// line on standard error instead.
#pragma once

#include <chrono>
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
inline constexpr std::string_view kStreamErrorText =
    "再要約エンジンが応答の途中でエラーを返しました。しばらくしてから再試行してください";
inline constexpr std::string_view kContentRefusedText =
    "このノートの内容は再要約エンジンに受け付けられませんでした（内容による拒否）";

// "[resummary] " and the text, one line on standard error.
void log_engine_detail(std::string_view text);

// A failing HTTP status of the OpenAI API: a short reason with the status, and the remedy where
// there is one, such as "サービスが一時的に利用できません（HTTPステータス
// 503）。しばらくしてから再試行 してください".
std::string http_status_text(long status);

// A transfer that did not run to its end: what happened and what to do.
std::string transfer_failure_text(platform::TransferFailure failure);

// An engine that fell silent for `limit` (the name of the engine first, "Codex CLI" or
// "再要約エンジン"), or that was still answering after `limit`: what happened and, as the same
// note may meet it again, what to do.
std::string silence_text(std::string_view engine, std::chrono::milliseconds limit);
std::string too_long_text(std::string_view engine, std::chrono::milliseconds limit);

}  // namespace vellumtrack::app

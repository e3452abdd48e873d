// What the user reads when a re-summary engine fails: in Japanese, what happened and what to do.
// The raw text of a library or of the Codex tool never reaches that message; it goes to the log
// line on standard error instead.
#pragma once

#include <chrono>
#include <cstddef>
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
inline constexpr std::string_view kContextTooLongText =
    "このノートの文章がモデルの扱える長さを超えています。同じノートで繰り返す場合は、設定で長い文章"
    "を扱えるモデルを選んでください";
inline constexpr std::string_view kStreamingRefusedText =
    "このモデルは応答を逐次受け取る形（ストリーミング）での利用が認められていません。OpenAI "
    "の組織の認証（Verify Organization）を済ませるか、設定で別のモデルを選んでください";
inline constexpr std::string_view kModelUnavailableText =
    "指定したモデルが存在しないか、このアカウントでは利用できません。設定のモデル名を確認してくださ"
    "い";
inline constexpr std::string_view kCodexQuotaText =
    "Codex CLI の利用枠を使い切りました。プランと支払いの設定を確認してください";
inline constexpr std::string_view kCodexRateLimitText =
    "Codex CLI の利用頻度の上限に達しました。しばらくしてから再試行してください";
inline constexpr std::string_view kCodexWorkspaceText =
    "Codex CLI が ChatGPT のワークスペースに接続できません。ネットワーク接続を確認してから再試行"
    "してください";
inline constexpr std::string_view kCodexPlanText =
    "ご利用の ChatGPT のプランでは Codex を利用できません。プランを確認するか、設定で別の再要約"
    "エンジンを選んでください";
inline constexpr std::string_view kCodexBusyText =
    "Codex CLI の接続先が混み合っているか、エラーを返しました。しばらくしてから再試行してください";
inline constexpr std::string_view kCodexRequestRefusedText =
    "Codex CLI "
    "のリクエストが受け付けられませんでした。設定のモデル名を確認してから再試行してください";
inline constexpr std::string_view kCodexFailedText =
    "Codex CLI がエラーを返しました。しばらくしてから再試行してください";
inline constexpr std::string_view kCodexExitFailedText =
    "Codex CLI がリクエストを送る前にエラーで終了しました。ターミナルで Codex CLI "
    "が動くか確認してください";

// At most this many bytes of a service's or a tool's own text go into one log line.
inline constexpr std::size_t kLogLineLimit = 600;

// "[resummary] " and the text, one line on standard error: line breaks written as \n and \r,
// cut to kLogLineLimit bytes.
void log_engine_detail(std::string_view text);

// A model that does not take a parameter we send, named when `param` is not empty.
std::string parameter_refused_text(std::string_view param);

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

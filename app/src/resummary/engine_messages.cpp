/*
 * Turns the ways an engine request can fail into one Japanese message each: what happened and,
 * where there is something to do, the remedy. HTTP statuses and transfer failures are looked up in
 * a switch whose fallbacks give unlisted values a message too, and `with_remedy` joins the two
 * halves. The texts about silence and overlong answers also spell out the limit that was hit. Raw
 * tool or library text takes a separate path, through `log_engine_detail` to the log. Nothing here
 * keeps state, so the calls need no order.
 */
#include "engine_messages.hpp"

#include <algorithm>
#include <string>

#include "diagnostic_log.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

using platform::TransferFailure;

// Puts the full stop between the halves only; the result ends without one, so a caller that
// appends more text must add its own.
std::string with_remedy(std::string_view what, std::string_view remedy) {
    return std::string(what) + "。" + std::string(remedy);
}

struct StatusReason {
    std::string_view reason;
    std::string_view remedy;  // empty: nothing the user can do but wait for the next run
};

StatusReason status_reason(long status) {
    switch (status) {
        case 400:
            return {"リクエストの内容が受け付けられませんでした", {}};
        case 404:
            return {"モデルまたは接続先が見つかりません", "設定のモデル名を確認してください"};
        case 408:
            return {"サーバー側でタイムアウトしました", kRetryLaterText};
        case 413:
            return {"このノートの文章が大きすぎて受け付けられませんでした", {}};
        case 422:
            return {"リクエストの内容を処理できませんでした", {}};
        case 500:
            return {"サーバー内部でエラーが発生しました", kRetryLaterText};
        case 502:
            return {"サーバーの中継でエラーが発生しました", kRetryLaterText};
        case 503:
            return {"サービスが一時的に利用できません", kRetryLaterText};
        case 504:
            return {"サーバーの中継でタイムアウトしました", kRetryLaterText};
        default:
            break;
    }
    // Must stay ahead of the 400 test, which a status such as 501 would pass as well and so blame
    // the settings for a server error.
    if (status >= 500) {
        return {"サーバーでエラーが発生しました", kRetryLaterText};
    }
    if (status >= 400) {
        return {"リクエストが拒否されました", "設定を確認してください"};
    }
    // Reached by statuses below 400, for example a 302.
    return {"想定外の応答がありました", kRetryLaterText};
}

constexpr std::string_view kSameNoteAgainText =
    "同じノートで繰り返す場合は、設定で別のモデルか再要約エンジンを選んでください";

// Whole minutes where the limit has them, else seconds rounded up.
std::string duration_text(std::chrono::milliseconds limit) {
    // 300'000 gives " 5 分", while 90'000 is no whole number of minutes and gives " 90 秒". Zero
    // fails the first test and is written as seconds.
    if (limit.count() > 0 && limit.count() % 60'000 == 0) {
        return " " + std::to_string(limit.count() / 60'000) + " 分";
    }
    // Adding 999 before the division rounds up: 1'500 becomes 2 seconds, and 1 to 999 ms never
    // read as 0.
    return " " + std::to_string((limit.count() + 999) / 1000) + " 秒";
}

// A Latin name takes a space before the particle that follows it.
std::string spaced_particle(std::string_view name, std::string_view particle) {
    // "Codex CLI" ends in an ASCII byte and takes the space; "再要約エンジン" ends in a UTF-8 byte of
    // 0x80 or more and takes none. Without the cast, such a byte would be negative where char is
    // signed and pass for Latin.
    const bool latin = !name.empty() && static_cast<unsigned char>(name.back()) < 0x80;
    return (latin ? " " : "") + std::string(particle);
}

}  // namespace

void log_engine_detail(std::string_view text) {
    // Line breaks are escaped before the cut, so the limit applies to the text as it is written
    // out.
    core::log_diagnostic("resummary", core::excerpt(core::one_line(text), kLogLineLimit));
}

std::string parameter_refused_text(std::string_view param) {
    const std::string named = param.empty() ? std::string() : "「" + std::string(param) + "」";
    return "モデルがリクエストのパラメーター" + named +
           "を受け付けませんでした。設定で別のモデルを選んでください";
}

std::string http_status_text(long status) {
    const StatusReason reason = status_reason(status);
    std::string text =
        std::string(reason.reason) + "（HTTPステータス " + std::to_string(status) + "）";
    // Has to return early: `with_remedy` would leave a full stop with nothing after it.
    if (reason.remedy.empty()) {
        return text;
    }
    return with_remedy(text, reason.remedy);
}

std::string transfer_failure_text(TransferFailure failure) {
    switch (failure) {
        case TransferFailure::HostUnresolved:
            return with_remedy("接続先のホスト名を解決できません", kCheckNetworkText);
        case TransferFailure::ConnectRefused:
            return with_remedy("サーバーに接続できません", kCheckNetworkText);
        case TransferFailure::Tls:
            return with_remedy("安全な接続（TLS）を確立できません",
                               "ネットワークやプロキシの設定を確認してから再試行してください");
        case TransferFailure::TimedOut:
            return with_remedy("サーバーが時間内に応答しませんでした", kRetryLaterText);
        case TransferFailure::NoReply:
            return with_remedy("サーバーから応答がありませんでした", kRetryLaterText);
        case TransferFailure::Dropped:
            return with_remedy("通信が途中で切断されました", kRetryLaterText);
        case TransferFailure::None:
        case TransferFailure::Other:
            break;
    }
    return with_remedy("通信に失敗しました", kCheckNetworkText);
}

std::string silence_text(std::string_view engine, std::chrono::milliseconds limit) {
    return std::string(engine) + spaced_particle(engine, "から") + duration_text(limit) +
           "の間、何も届かなかったため打ち切りました。しばらくしてから再試行してください。" +
           std::string(kSameNoteAgainText);
}

std::string too_long_text(std::string_view engine, std::chrono::milliseconds limit) {
    return std::string(engine) + spaced_particle(engine, "の") + "応答が" + duration_text(limit) +
           "を超えたため打ち切りました。" + std::string(kSameNoteAgainText);
}

}  // namespace vellumtrack::app

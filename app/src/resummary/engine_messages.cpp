#include "engine_messages.hpp"

#include <iostream>

namespace vellumtrack::app {

namespace {

using platform::TransferFailure;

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
    if (status >= 500) {
        return {"サーバーでエラーが発生しました", kRetryLaterText};
    }
    if (status >= 400) {
        return {"リクエストが拒否されました", "設定を確認してください"};
    }
    return {"想定外の応答がありました", kRetryLaterText};
}

}  // namespace

void log_engine_detail(std::string_view text) {
    std::cerr << "[resummary] " << text << std::endl;
}

std::string http_status_text(long status) {
    const StatusReason reason = status_reason(status);
    std::string text =
        std::string(reason.reason) + "（HTTPステータス " + std::to_string(status) + "）";
    if (reason.remedy.empty()) {
        return text;
    }
    return with_remedy(text, reason.remedy);
}

std::string transfer_outage_text(TransferFailure failure) {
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

std::string transfer_note_text(TransferFailure failure) {
    switch (failure) {
        case TransferFailure::TimedOut:
            return "このノートの再要約が制限時間内に終わりませんでした";
        case TransferFailure::NoReply:
            return "このノートの再要約でサーバーから応答がありませんでした";
        default:
            break;
    }
    return "このノートの再要約中に通信が途中で切断されました";
}

bool may_be_the_notes_own(TransferFailure failure) {
    return failure == TransferFailure::TimedOut || failure == TransferFailure::NoReply ||
           failure == TransferFailure::Dropped;
}

}  // namespace vellumtrack::app

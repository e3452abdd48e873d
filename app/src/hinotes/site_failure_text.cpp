/*
 * Composes the Japanese texts for an error status and for a page that could not be fetched, both
 * ending in the same advice to try again.
 */
#include "site_failure_text.hpp"

#include <iostream>

namespace vellumtrack::app {

namespace {

constexpr std::string_view kTryLater = "しばらくしてから再試行してください";

// The views point at string literals and so stay valid after the return. A status without its own
// case, such as 404, gets the general server error.
std::string_view status_reason(int http_status) {
    switch (http_status) {
        case 429:
            return "アクセスが集中しています";
        case 500:
            return "サーバー内部エラー";
        case 502:
            return "ゲートウェイエラー";
        case 503:
            return "サービスが一時的に利用できません";
        case 504:
            return "ゲートウェイのタイムアウト";
        default:
            return "サーバーエラー";
    }
}

}  // namespace

std::string server_error_text(int http_status) {
    return "HTTPステータス " + std::to_string(http_status) + "（" +
           std::string(status_reason(http_status)) + "）。" + std::string(kTryLater);
}

std::string network_error_text(std::string_view engine_error) {
    std::cerr << "[hinotes] HiNotesのページを読み込めません: " << engine_error << std::endl;
    return "ネットワークエラーのためページを読み込めません。インターネット接続を確認し、" +
           std::string(kTryLater);
}

}  // namespace vellumtrack::app

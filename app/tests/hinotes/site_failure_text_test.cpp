/*
 * Checks the Japanese messages for server and network failures, and that the engine's own wording
 * goes to stderr instead of the message.
 */
#include "site_failure_text.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::app {
namespace {

TEST(SiteFailureText, SaysWhatHappenedAndWhatToDoWithoutTheEnginesText) {
    EXPECT_EQ(server_error_text(503),
              "HTTPステータス 503（サービスが一時的に利用できません）。しばらくしてから再試行して"
              "ください");
    EXPECT_EQ(server_error_text(599),
              "HTTPステータス 599（サーバーエラー）。しばらくしてから再試行してください");
    ::testing::internal::CaptureStderr();
    // The call has to sit between starting and reading the capture, or its log line would be
    // missed.
    const std::string text =
        network_error_text("Could not connect to 127.0.0.1: Connection refused");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "ネットワークエラーのためページを読み込めません。インターネット接続を確認し、しばらく"
              "してから再試行してください");
    EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellumtrack::app

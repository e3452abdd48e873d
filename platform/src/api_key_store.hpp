// The user's OpenAI API key in the desktop's credential store; never in the settings file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vellumtrack::platform {

inline constexpr std::string_view kApiKeyServiceName = "app.vellumtrack.desktop";
inline constexpr std::string_view kApiKeyUserName = "openai_api_key";

inline constexpr std::string_view kKeyStoreUnavailableText =
    "システムのキーリング（Secret Service）にアクセスできません";
inline constexpr std::string_view kKeySaveFailedText = "APIキーの保存に失敗しました";
inline constexpr std::string_view kKeyReadFailedText = "APIキーの取得に失敗しました";
inline constexpr std::string_view kKeyDeleteFailedText = "APIキーの削除に失敗しました";

// Each operation runs synchronously on the caller's thread and fails with one of the texts above;
// the store's own error message is never passed on.
class ApiKeyStore {
  public:
    virtual ~ApiKeyStore() = default;
    // Stores the key, replacing any earlier one.
    virtual core::Status<std::string> save(const std::string& key) = 0;
    // The stored key, or nullopt when none is stored.
    virtual core::Result<std::optional<std::string>, std::string> get() = 0;
    // A key that is not there counts as deleted.
    virtual core::Status<std::string> delete_key() = 0;
};

}  // namespace vellumtrack::platform

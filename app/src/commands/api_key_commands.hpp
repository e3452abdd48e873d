// The bodies of the commands set_openai_api_key and clear_openai_api_key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api_key_store.hpp"
#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kApiKeyMissingText = "APIキーを入力してください";

// Checks a trimmed key with the API; answers nothing or one Japanese text.
using ApiKeyChecker = std::function<core::Status<std::string>(const std::string& key)>;

// Trims the key, checks it and only then stores it, replacing the earlier key. A blank key makes
// no request; a failed check or save leaves the stored key as it was.
core::Status<std::string> set_openai_api_key(platform::ApiKeyStore& store,
                                             const ApiKeyChecker& check_key,
                                             std::string_view api_key);

// As above, checking against the OpenAI API of the running program.
core::Status<std::string> set_openai_api_key(platform::ApiKeyStore& store,
                                             std::string_view api_key);

// A key that is not stored counts as removed.
core::Status<std::string> clear_openai_api_key(platform::ApiKeyStore& store);

}  // namespace vellumtrack::app

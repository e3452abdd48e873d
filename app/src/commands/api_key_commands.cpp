/*
 * Stores and removes the OpenAI API key; the check is passed in as a function, so trimming,
 * checking and saving keep their order whichever checker is used.
 */
#include "api_key_commands.hpp"

#include "openai_client.hpp"
#include "text.hpp"

namespace vellumtrack::app {

core::Status<std::string> set_openai_api_key(platform::ApiKeyStore& store,
                                             const ApiKeyChecker& check_key,
                                             std::string_view api_key) {
    const std::string key(core::trim_unicode(api_key));
    if (key.empty()) {
        return core::err(std::string(kApiKeyMissingText));
    }
    if (auto checked = check_key(key); !checked) {
        return checked;
    }
    return store.save(key);
}

core::Status<std::string> set_openai_api_key(platform::ApiKeyStore& store,
                                             std::string_view api_key) {
    const OpenAiEndpoint endpoint = openai_endpoint_from_environment();
    // The lambda may borrow endpoint by reference because the check is called and finished before
    // this function returns.
    return set_openai_api_key(
        store, [&endpoint](const std::string& key) { return check_api_key(endpoint, key); },
        api_key);
}

core::Status<std::string> clear_openai_api_key(platform::ApiKeyStore& store) {
    return store.delete_key();
}

}  // namespace vellumtrack::app

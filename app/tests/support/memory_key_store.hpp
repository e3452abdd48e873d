// A key store in memory for the tests, with failures that a test switches on.
#pragma once

#include <optional>
#include <string>

#include "api_key_store.hpp"

namespace vellumtrack::app::testing {

// Keeps one optional key in a public field, so a test can set or read it directly. Each method
// looks at its own failure text first and, while that is set, returns it as the error and leaves
// the key untouched.
class MemoryKeyStore final : public platform::ApiKeyStore {
  public:
    std::optional<std::string> key;
    std::optional<std::string> save_failure;
    std::optional<std::string> get_failure;
    std::optional<std::string> delete_failure;

    core::Status<std::string> save(const std::string& new_key) override {
        if (save_failure) {
            return core::err(*save_failure);
        }
        key = new_key;
        return {};
    }
    core::Result<std::optional<std::string>, std::string> get() override {
        if (get_failure) {
            return core::err(*get_failure);
        }
        // No key is a success holding an empty optional, not an error.
        return key;
    }
    core::Status<std::string> delete_key() override {
        if (delete_failure) {
            return core::err(*delete_failure);
        }
        key.reset();
        return {};
    }
};

}  // namespace vellumtrack::app::testing

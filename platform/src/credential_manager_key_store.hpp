// The API-key store over the Secret Service (libsecret): one item in the default collection,
// found by its service and user attributes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api_key_store.hpp"
#include "result.hpp"

namespace vellumtrack::platform {

// The opened credential entry: a connection to the Secret Service with an open session.
class ApiKeyEntry {
  public:
    ApiKeyEntry(ApiKeyEntry&&) noexcept;
    ApiKeyEntry& operator=(ApiKeyEntry&&) noexcept;
    ~ApiKeyEntry();

    core::Status<std::string> save(const std::string& key) const;
    core::Result<std::optional<std::string>, std::string> get() const;
    core::Status<std::string> delete_key() const;

  private:
    struct Service;
    explicit ApiKeyEntry(std::unique_ptr<Service> service);
    friend core::Result<ApiKeyEntry, std::string> open_api_key_entry();

    std::unique_ptr<Service> service_;
};

// Fails with kKeyStoreUnavailableText when the Secret Service cannot be reached.
core::Result<ApiKeyEntry, std::string> open_api_key_entry();

// Connects to the Secret Service and opens the session that every later operation of the process
// shares (libsecret keeps both for the process), so that the first operation does not wait for
// them. Blocks; a store that cannot be reached is left for the operations to report.
void open_key_store_session();

// Holds nothing and touches the credential store only when an operation is called; every
// operation opens the entry afresh.
class CredentialManagerKeyStore final : public ApiKeyStore {
  public:
    core::Status<std::string> save(const std::string& key) override;
    core::Result<std::optional<std::string>, std::string> get() override;
    core::Status<std::string> delete_key() override;
};

}  // namespace vellumtrack::platform

/*
 * Saves, reads and deletes one secret text through libsecret's blocking calls and turns failures
 * into fixed texts. The store's operations open an entry afresh, hand back the opening error if
 * that fails, and otherwise pass the work to the entry's method of the same name. The entry owns
 * one reference to the service. Its methods use the same schema and attributes, so what save
 * writes is what get and delete_key match.
 */
#include "credential_manager_key_store.hpp"

#include <libsecret/secret.h>

#include <utility>

#include "text.hpp"

namespace vellumtrack::platform {

namespace {

constexpr char kItemLabel[] = "Vellumtrack OpenAI API key";

// SECRET_SCHEMA_NONE leaves the schema's name part of the match, so renaming it would hide keys
// already saved. The static is initialised once even when threads arrive together.
const SecretSchema* api_key_schema() {
    // Built once and kept for the life of the process, as libsecret expects of a schema.
    static const SecretSchema* const schema = secret_schema_new(
        "app.vellumtrack.desktop.ApiKey", SECRET_SCHEMA_NONE, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// The attributes that name the one item of the key.
std::unique_ptr<GHashTable, HashTableUnref> item_attributes() {
    // The table keeps bare pointers and copies nothing, so its strings must outlive it: the values
    // are static for that reason and the keys are literals. No destroy functions are set, so the
    // unref leaves them alone.
    static const std::string service(kApiKeyServiceName);
    static const std::string user(kApiKeyUserName);
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// The store's own message may name the item or the bus; it is dropped on purpose.
bool failed(GError* error) {
    if (error == nullptr) {
        return false;
    }
    // Frees the error it was given, so the caller's pointer dangles after a true result and must
    // not be read.
    g_error_free(error);
    return true;
}

}  // namespace

struct ApiKeyEntry::Service {
    // Takes over the caller's reference without adding one. Copying is deleted because two
    // destructors would release the same reference.
    explicit Service(SecretService* adopted) : handle(adopted) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() { g_object_unref(handle); }

    SecretService* handle;
};

ApiKeyEntry::ApiKeyEntry(std::unique_ptr<Service> service) : service_(std::move(service)) {}
// The moves and the destructor are defaulted after Service is complete, since unique_ptr needs the
// full type to delete it. A moved-from entry has no Service, so its operations must not be called.
ApiKeyEntry::ApiKeyEntry(ApiKeyEntry&&) noexcept = default;
ApiKeyEntry& ApiKeyEntry::operator=(ApiKeyEntry&&) noexcept = default;
ApiKeyEntry::~ApiKeyEntry() = default;

core::Result<ApiKeyEntry, std::string> open_api_key_entry() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (failed(error) || service == nullptr) {
        return core::err(std::string(kKeyStoreUnavailableText));
    }
    return ApiKeyEntry(std::make_unique<ApiKeyEntry::Service>(service));
}

void open_key_store_session() {
    (void)open_api_key_entry();
}

core::Status<std::string> ApiKeyEntry::save(const std::string& key) const {
    // The item holds text; bytes that are not UTF-8 could never be read back as a key.
    if (!core::is_valid_utf8(key)) {
        return core::err(std::string(kKeySaveFailedText));
    }
    // The length is passed explicitly, so the value does not depend on a terminating zero.
    SecretValue* value =
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    auto attributes = item_attributes();
    GError* error = nullptr;
    const gboolean stored =
        secret_service_store_sync(service_->handle, api_key_schema(), attributes.get(),
                                  SECRET_COLLECTION_DEFAULT, kItemLabel, value, nullptr, &error);
    // Released before the result is looked at, so the success and failure paths both give it up.
    secret_value_unref(value);
    if (failed(error) || !stored) {
        return core::err(std::string(kKeySaveFailedText));
    }
    return {};
}

core::Result<std::optional<std::string>, std::string> ApiKeyEntry::get() const {
    auto attributes = item_attributes();
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_->handle, api_key_schema(),
                                                    attributes.get(), nullptr, &error);
    if (failed(error)) {
        return core::err(std::string(kKeyReadFailedText));
    }
    // Null without an error means no item matched: a success holding an empty optional, which
    // callers can tell from a failed read.
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the value, so they are copied out before the unref.
    std::string key(bytes, length);
    secret_value_unref(value);
    if (!core::is_valid_utf8(key)) {
        return core::err(std::string(kKeyReadFailedText));
    }
    return std::optional<std::string>(std::move(key));
}

core::Status<std::string> ApiKeyEntry::delete_key() const {
    auto attributes = item_attributes();
    GError* error = nullptr;
    // FALSE without an error means no item matched, which counts as deleted.
    secret_service_clear_sync(service_->handle, api_key_schema(), attributes.get(), nullptr,
                              &error);
    if (failed(error)) {
        return core::err(std::string(kKeyDeleteFailedText));
    }
    return {};
}

core::Status<std::string> CredentialManagerKeyStore::save(const std::string& key) {
    auto entry = open_api_key_entry();
    if (!entry) {
        return core::err(std::move(entry).error());
    }
    return entry->save(key);
}

core::Result<std::optional<std::string>, std::string> CredentialManagerKeyStore::get() {
    auto entry = open_api_key_entry();
    if (!entry) {
        return core::err(std::move(entry).error());
    }
    return entry->get();
}

core::Status<std::string> CredentialManagerKeyStore::delete_key() {
    auto entry = open_api_key_entry();
    if (!entry) {
        return core::err(std::move(entry).error());
    }
    return entry->delete_key();
}

}  // namespace vellumtrack::platform

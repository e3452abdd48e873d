/*
 * Checks the key store against the session's real keyring, or against a session that has none; an
 * environment variable picks which tests run, and the others skip. The store does the saving,
 * reading and deleting, while the helpers use libsecret directly to count or plant what the store
 * would not show or accept. The keyring tests and helpers share the item named by the same two
 * attributes, so both of those tests end by deleting the key.
 */
#include "credential_manager_key_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace vellumtrack::platform {
namespace {

// Only the variable's presence counts, so an empty value or "0" also means withheld. Setting it
// does not cut off the bus by itself.
bool secret_service_withheld() {
    return std::getenv("VT_TEST_NO_SECRET_SERVICE") != nullptr;
}

// The table gets no free functions, as its keys and values are literals; the caller unrefs it.
GHashTable* key_attributes() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>("app.vellumtrack.desktop"));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>("openai_api_key"));
    return table;
}

const SecretSchema* key_schema() {
    static const SecretSchema* const schema = secret_schema_new(
        "app.vellumtrack.desktop.ApiKey", SECRET_SCHEMA_NONE, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

// Counts the items that carry the key's attributes, in every collection.
int stored_item_count() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    GHashTable* attributes = key_attributes();
    // Without SECRET_SEARCH_ALL the search stops at one match, and a duplicate item would go
    // uncounted.
    GList* items = secret_service_search_sync(
        service, key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return count;
}

// Goes around the store's own text check, but uses the attributes under which the store looks.
void store_raw_password(const std::string& bytes) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GHashTable* attributes = key_attributes();
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    secret_service_store_sync(service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT, "raw",
                              value, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(service);
}

// A failed read and an absent key both come back as nullopt, but only the failed read fails the
// test.
std::optional<std::string> stored_key(ApiKeyStore& store) {
    auto key = store.get();
    EXPECT_TRUE(key.ok()) << key.error();
    return key ? *key : std::nullopt;
}

TEST(CredentialManagerKeyStore, RoundTripAgainstTheSessionKeyring) {
    if (secret_service_withheld()) {
        GTEST_SKIP() << "runs only with the session's keyring";
    }
    CredentialManagerKeyStore store;
    // The keyring outlives a test run, so a key left by an earlier one must go first.
    ASSERT_TRUE(store.delete_key().ok());
    EXPECT_EQ(stored_key(store), std::nullopt);
    EXPECT_TRUE(store.delete_key().ok()) << "deleting nothing counts as deleted";

    const std::string first = "sk-テスト-🔑-key";
    ASSERT_TRUE(store.save(first).ok());
    EXPECT_EQ(stored_key(store), first);

    ASSERT_TRUE(store.save("sk-second").ok());
    EXPECT_EQ(stored_key(store), "sk-second");
    EXPECT_EQ(stored_item_count(), 1) << "a new key replaces the old item";

    // 0xFF occurs in no UTF-8 text: the save must refuse it and leave the earlier key.
    EXPECT_FALSE(store.save(std::string("sk-\xff")).ok());
    EXPECT_EQ(stored_key(store), "sk-second");

    ASSERT_TRUE(store.delete_key().ok());
    EXPECT_EQ(stored_key(store), std::nullopt);
    EXPECT_EQ(stored_item_count(), 0);
}

TEST(CredentialManagerKeyStore, StoredBytesThatAreNotTextAreAReadFailure) {
    if (secret_service_withheld()) {
        GTEST_SKIP() << "runs only with the session's keyring";
    }
    // 0xC3 opens a two-byte UTF-8 character, but 0x28 is "(" and cannot complete it.
    store_raw_password(std::string("sk-\xc3\x28"));
    CredentialManagerKeyStore store;
    auto key = store.get();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), kKeyReadFailedText);
    EXPECT_TRUE(store.delete_key().ok());
}

TEST(KeyStoreWithoutSecretService, EveryOperationAnswersTheAccessText) {
    if (!secret_service_withheld()) {
        GTEST_SKIP() << "runs only with the session bus withheld";
    }
    CredentialManagerKeyStore store;
    auto saved = store.save("sk-test");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kKeyStoreUnavailableText);
    auto key = store.get();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), kKeyStoreUnavailableText);
    auto deleted = store.delete_key();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), kKeyStoreUnavailableText);
}

}  // namespace
}  // namespace vellumtrack::platform

/*
 * Checks minisign verification from two sides: against fixed signatures made by the real tool, and
 * against a table of messages signed on the spot and then damaged in one way or another. Both hand
 * the message, the encoded signature and the encoded key to verify_minisign and compare the error
 * code. The table also requires that every refusal is reported as the same broad kind. from_base64
 * and to_base64 let a test open an encoded signature, alter the text inside and wrap it up again.
 */
#include "minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "text.hpp"
#include "update_test_support.hpp"

namespace vellumtrack::updater {
namespace {

using vellumtrack::testing::MinisignTestKey;
using vellumtrack::testing::to_base64;

// Made once with the minisign tool 0.11 (a key without password; the message signed with the
// default prehashed form and with -l, the legacy form), so the formats are checked against the
// tool itself and not only against our own reading of them.
constexpr std::string_view kToolMessage = "vellumtrack minisign interop vector\n";
// The adjacent literals here and below join into one string without line breaks. That matters,
// because a line break in the encoded text is refused, as the table further down shows.
constexpr std::string_view kToolPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjQ5MTczNEJDNkJEMTE5NwpSV1NYRWIzR1MzT1JKSk"
    "wwdWl0L1pmb2d0K1FHU1h0aEFGVFg5b2Z6WlpuektSZWRFbk5ENnpVaQo=";
constexpr std::string_view kToolSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTWEViM0dTM09SSktua3"
    "kza2t3TmpXWUdZVlozcnZ3QnBkL1ZtM3dGUWFWM2Q2ZHpQKzRqYU1Ya0hRQWFQWVNOSkhWb0I2WlRmTGNES01QckQwTkZ3"
    "bTBsMmpXLzNFblFZPQp0cnVzdGVkIGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCWZpbGU6bXNnClFNUDVvWVF5el"
    "phaGx3N25Zd01DYmV2dS8wYnkwd2VGcG5xRE4xWmZqdlVSUExTTEtDTHBrUC9kam5SMUlKSGZlcmw1bXZQbUxuUHV0VnlH"
    "QjlLVUNnPT0K";
constexpr std::string_view kToolLegacySignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldTWEViM0dTM09SSkVUWW"
    "U1RzVUYzhLMVc1RFBhdEF3VEIrdWM5aFJ0OTNYdWl0SEVMY0wwVkdvVi9mY2dUdXM5cFF6ZDdNU1dqV08vUTZkc0xHYjFs"
    "S3luNmdLdVZTWlEwPQp0cnVzdGVkIGNvbW1lbnQ6IGxlZ2FjeSB2ZWN0b3IKTFNsSERBY1QxWkVEdFBxWW5ZOHR2WnVFUn"
    "ZXMDBsUndRanQrK2R2UDdxNzRwZ284N1RMUmpxekhwYWZiazZwemZ1bHRCbDhFUEhqdzdheEdNVFJwQXc9PQo=";

// Decoding gives three bytes for four characters, so a buffer as long as the text is large enough;
// 152 characters give at most 114 bytes. The buffer is then cut to the real length. With no
// characters to ignore and no end pointer, libsodium fails unless the whole text is valid.
std::string from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(length);
    return out;
}

TEST(Minisign, VerifiesTheToolsOwnSignaturesInBothForms) {
    EXPECT_EQ(kToolPubkey.size(), 152u);  // the length the configuration's key has
    EXPECT_TRUE(verify_minisign(kToolMessage, kToolSignature, kToolPubkey));
    EXPECT_TRUE(verify_minisign(kToolMessage, kToolLegacySignature, kToolPubkey));
    // One added character must break the prehashed and the legacy form alike.
    for (const auto signature : {kToolSignature, kToolLegacySignature}) {
        const auto changed =
            verify_minisign("vellumtrack minisign interop vector!\n", signature, kToolPubkey);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().code, UpdaterErrorCode::BadSignature);
    }
}

TEST(Minisign, RefusesEverySignatureThatDoesNotProveTheMessageCameFromTheKey) {
    // Two separate keys, so that a well-formed signature by the wrong one can be tried.
    const MinisignTestKey key;
    const MinisignTestKey other;
    const std::string message =
        "\x7f"
        "ELF package bytes";
    const std::string good = key.sign(message);
    // Changes the trusted comment after signing and leaves the signature lines as they were.
    // Minisign covers that comment with a second signature, which no longer fits. The search text
    // must match what sign() writes by default; otherwise nothing is replaced and the case would
    // verify.
    const std::string swapped_comment =
        to_base64(core::replace_all(from_base64(good), "trusted comment: timestamp:1700000000",
                                    "trusted comment: timestamp:1"));

    // An empty error means that the signature must verify.
    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::string pubkey;
        std::optional<UpdaterErrorCode> error;
    };
    // The refusals come from different depths. Text that does not decode gives InvalidBase64,
    // decoded bytes that are not UTF-8 (0xff never occurs in it) give SignatureNotText, and the
    // rest give BadSignature. Signing with the other key under this key's id makes the ids agree,
    // so a comparison of ids alone would not catch it. An empty key counts as valid base64 and
    // fails later, hence BadSignature. The key line alone lacks the outer encoding and is refused.
    const Case cases[] = {
        {"prehashed", message, good, key.pubkey(), std::nullopt},
        {"legacy", message, key.sign(message, false), key.pubkey(), std::nullopt},
        {"changed message", message + "x", good, key.pubkey(), UpdaterErrorCode::BadSignature},
        {"empty message", "", good, key.pubkey(), UpdaterErrorCode::BadSignature},
        {"other key", message, other.sign(message), key.pubkey(), UpdaterErrorCode::BadSignature},
        {"other key under this key's id", message,
         other.sign(message, true, "timestamp:1700000000\tfile:vellumtrack", key.key_id()),
         key.pubkey(), UpdaterErrorCode::BadSignature},
        {"trusted comment swapped", message, swapped_comment, key.pubkey(),
         UpdaterErrorCode::BadSignature},
        {"signature not base64", message, "not base64!", key.pubkey(),
         UpdaterErrorCode::InvalidBase64},
        {"signature with a line break", message, good + "\n", key.pubkey(),
         UpdaterErrorCode::InvalidBase64},
        {"key not base64", message, good, "*", UpdaterErrorCode::InvalidBase64},
        {"signature not text", message, to_base64("\xff\xfe signature"), key.pubkey(),
         UpdaterErrorCode::SignatureNotText},
        {"signature of two lines", message, to_base64("untrusted comment: x\nRUQAAAA=\n"),
         key.pubkey(), UpdaterErrorCode::BadSignature},
        {"key line alone", message, good, from_base64(key.pubkey()).substr(56),
         UpdaterErrorCode::InvalidBase64},
        {"empty key", message, good, "", UpdaterErrorCode::BadSignature},
    };
    for (const auto& c : cases) {
        const auto verified = verify_minisign(c.message, c.signature, c.pubkey);
        // The message is streamed only when the expectation fails, so error() is read only from a
        // failed result.
        if (!c.error) {
            EXPECT_TRUE(verified) << c.name << ": " << verified.error().message;
            continue;
        }
        // ASSERT ends the whole test here, because the lines below read error(), which needs a
        // refusal.
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().code, *c.error) << c.name << ": " << verified.error().message;
        // Whichever step refused, the user is told the same thing: the signature is at fault.
        EXPECT_EQ(update_error_kind(verified.error()), UpdateErrorKind::Signature) << c.name;
    }
}

}  // namespace
}  // namespace vellumtrack::updater

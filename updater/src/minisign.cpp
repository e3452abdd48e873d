/*
 * Checks a message against a minisign signature and public key, each handed over as the Base64 of
 * a whole file. There are two layers of Base64: decoded_file opens the outer one into text lines,
 * then read_public_key and read_signature decode the binary lines and check their sizes before
 * copying fixed-width fields out. verify_minisign compares the key ids, verifies the message's
 * signature and then the global one, and succeeds only when all three agree. The first failure
 * ends the check and is returned.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "text.hpp"

namespace vellumtrack::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// The closing space belongs to the prefix: read_signature cuts off exactly this length, and one
// character more or less would break the global signature.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

using Bytes = std::vector<unsigned char>;

UpdaterError bad_signature(std::string message) {
    return UpdaterError{UpdaterErrorCode::BadSignature, std::move(message)};
}

bool sodium_ready() {
    // Runs once, on the first call, even with several threads; a failure is remembered for the
    // life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict standard Base64 with padding; none when anything else is in the text.
std::optional<Bytes> decode_base64(std::string_view text) {
    // Room for any outcome: four characters give at most three bytes, and the extra 3 cover an
    // incomplete last group. 56 characters reserve 45 bytes, of which a public key line uses 42.
    Bytes bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The null argument means that no characters are skipped, so line breaks inside the text are
    // refused. With `end` given, sodium can stop early and still report success, so only an `end`
    // at the text's last position shows that all of it was read.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The lines of a key or signature file, without line ends; trailing empty lines dropped.
std::vector<std::string> file_lines(const Bytes& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (const unsigned char byte : bytes) {
        if (byte == '\n') {
            lines.push_back(std::move(line));
            // A moved-from string has no promised content, so it is cleared before the next line
            // is collected.
            line.clear();
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    // Whatever follows the last line end is a line too: "a\nb\n" yields "a", "b" and an empty one,
    // which is dropped below.
    lines.push_back(std::move(line));
    for (auto& each : lines) {
        if (!each.empty() && each.back() == '\r') {
            each.pop_back();
        }
    }
    // Done after the '\r' is removed, so a last line holding only that goes as well. Empty lines
    // further up stay and make the callers' line counts fail.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// The decoded key line without its two-letter algorithm mark.
struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The four lines of a signature file, decoded. `prehashed` tells whether `signature` covers the
// message's hash or the message; `global_signature` covers `signature` and `trusted_comment`.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Opens the outer Base64 layer for both kinds of file; `what` names the file in the error text.
core::Result<std::vector<std::string>, UpdaterError> decoded_file(std::string_view base64,
                                                                  std::string_view what) {
    const auto bytes = decode_base64(base64);
    if (!bytes) {
        return core::err(UpdaterError{UpdaterErrorCode::InvalidBase64,
                                      std::string(what) + " is not valid base64"});
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!core::is_valid_utf8(text)) {
        return core::err(UpdaterError{UpdaterErrorCode::SignatureNotText,
                                      std::string(what) + " is not UTF-8 text"});
    }
    return file_lines(*bytes);
}

core::Result<PublicKey, UpdaterError> read_public_key(std::string_view base64) {
    auto lines = decoded_file(base64, "the public key");
    if (!lines) {
        return core::err(std::move(lines).error());
    }
    if (lines->size() != 2 || !lines->at(0).starts_with(kUntrustedPrefix)) {
        return core::err(bad_signature("the public key is not a minisign public key"));
    }
    const auto key = decode_base64(lines->at(1));
    PublicKey out;
    // The size must be 2 + 8 + 32 = 42, and is tested before the bytes are indexed. A key is
    // marked "Ed" even when its signatures are of the "ED" form.
    if (!key || key->size() != 2 + out.key_id.size() + out.key.size() || (*key)[0] != 'E' ||
        (*key)[1] != 'd') {
        return core::err(bad_signature("the public key is not a minisign Ed25519 key"));
    }
    std::copy_n(key->begin() + 2, out.key_id.size(), out.key_id.begin());
    std::copy_n(key->begin() + 2 + out.key_id.size(), out.key.size(), out.key.begin());
    return out;
}

core::Result<Signature, UpdaterError> read_signature(std::string_view base64) {
    auto lines = decoded_file(base64, "the signature");
    if (!lines) {
        return core::err(std::move(lines).error());
    }
    // The count comes first because at(2) would throw on a shorter file. The lines are the
    // untrusted comment, the signature, the trusted comment and the global signature.
    if (lines->size() != 4 || !lines->at(0).starts_with(kUntrustedPrefix) ||
        !lines->at(2).starts_with(kTrustedPrefix)) {
        return core::err(bad_signature("the signature is not a minisign signature"));
    }
    Signature out;
    const auto signature = decode_base64(lines->at(1));
    const auto global = decode_base64(lines->at(3));
    // The signature line holds 2 + 8 + 64 = 74 bytes, the global one 64 bytes without mark or id.
    // The fixed-length copies below rely on this.
    if (!signature || signature->size() != 2 + out.key_id.size() + out.signature.size() ||
        !global || global->size() != out.global_signature.size()) {
        return core::err(bad_signature("the signature is not a minisign signature"));
    }
    const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
    if (algorithm != "ED" && algorithm != "Ed") {
        return core::err(bad_signature("the signature's algorithm is not supported"));
    }
    // Only the case of the second letter tells the two forms apart.
    out.prehashed = algorithm == "ED";
    std::copy_n(signature->begin() + 2, out.key_id.size(), out.key_id.begin());
    std::copy_n(signature->begin() + 2 + out.key_id.size(), out.signature.size(),
                out.signature.begin());
    out.trusted_comment = lines->at(2).substr(kTrustedPrefix.size());
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

}  // namespace

core::Status<UpdaterError> verify_minisign(std::string_view message,
                                           std::string_view signature_base64,
                                           std::string_view public_key_base64) {
    if (!sodium_ready()) {
        return core::err(bad_signature("the signature library could not start"));
    }
    auto key = read_public_key(public_key_base64);
    if (!key) {
        return core::err(std::move(key).error());
    }
    auto signature = read_signature(signature_base64);
    if (!signature) {
        return core::err(std::move(signature).error());
    }
    // The ids are plain, unsigned bytes, so equal ids prove nothing. Comparing them first gives a
    // wrong key its own message; the signature checks below decide.
    if (signature->key_id != key->key_id) {
        return core::err(bad_signature("the package was signed with another key"));
    }

    // Declared outside the branch because `signed_bytes` may point into it until the verification
    // is done.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const auto* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
    unsigned long long signed_length = message.size();
    if (signature->prehashed) {
        // From here a message of any length is represented by its 64 hash bytes, so pointer and
        // length have to change together.
        crypto_generichash(hash.data(), hash.size(), signed_bytes, message.size(), nullptr, 0);
        signed_bytes = hash.data();
        signed_length = hash.size();
    }
    if (crypto_sign_verify_detached(signature->signature.data(), signed_bytes, signed_length,
                                    key->key.data()) != 0) {
        return core::err(bad_signature("the signature does not match the package"));
    }

    // The trusted comment is bound to the signature, so it cannot be swapped on its own.
    std::string global_message(signature->signature.begin(), signature->signature.end());
    // The 64 raw signature bytes, then the comment without its prefix: a comment of 10 bytes gives
    // 74 bytes to verify.
    global_message += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key->key.data()) != 0) {
        return core::err(bad_signature("the trusted comment's signature does not verify"));
    }
    return {};
}

}  // namespace vellumtrack::updater

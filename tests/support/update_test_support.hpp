// What the self-update tests share: a minisign key pair made in the test, release manifests, and
// an installer that records instead of replacing anything.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "installer.hpp"
#include "update_state.hpp"

namespace vellumtrack::updater {

// Failures show the record as its JSON form.
inline void PrintTo(const UpdateState& state, std::ostream* out) {
    *out << update_state_json(state).dump();
}

}  // namespace vellumtrack::updater

namespace vellumtrack::testing {

inline std::string to_base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL, which sodium_bin2base64 also writes, so the
    // string is one character too long until the resize below. Three bytes give 5, cut to 4; no
    // bytes give 1, cut to an empty string.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A fresh Ed25519 key pair with a random key id, written out in minisign's file formats.
class MinisignTestKey {
  public:
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure and a test may make several keys in one process.
    MinisignTestKey() {
        if (sodium_init() < 0) {
            std::abort();
        }
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The configuration's `pubkey`: Base64 of the whole public key file.
    std::string pubkey() const {
        // The inner Base64 holds 2 + 8 + 32 = 42 bytes: the algorithm mark, the key id and the
        // public key. The outer one wraps the two text lines, as read_public_key expects; the
        // final line end only adds an empty line, which file_lines drops.
        return to_base64("untrusted comment: minisign public key " + key_id_hex() + "\n" +
                         to_base64("Ed" + bytes(key_id_) + bytes(public_key_)) + "\n");
    }

    // A manifest's `signature`: Base64 of the whole signature file.
    std::string sign(std::string_view message, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:1700000000\tfile:vellumtrack",
                     std::optional<std::array<unsigned char, 8>> key_id = std::nullopt) const {
        // In the prehashed form the 64-byte BLAKE2b hash takes the message's place. Its length is
        // part of what BLAKE2b computes, so it must stay equal to the one in verify_minisign.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        std::string signed_bytes(message);
        if (prehashed) {
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            signed_bytes = bytes(hash);
        }
        const std::string signature = detached(signed_bytes);
        // Covers the 64 raw signature bytes followed by the comment's text without its "trusted
        // comment: " prefix, which is what verify_minisign puts together again.
        const std::string global = detached(signature + trusted_comment);
        // "ED" marks a signature over the hash, "Ed" one over the message itself. A given `key_id`
        // changes only the id written here; the signing key stays the same, so a test can produce
        // a key id mismatch alone.
        return to_base64(
            "untrusted comment: signature from minisign secret key\n" +
            to_base64((prehashed ? "ED" : "Ed") + bytes(key_id.value_or(key_id_)) + signature) +
            "\ntrusted comment: " + trusted_comment + "\n" + to_base64(global) + "\n");
    }

    const std::array<unsigned char, 8>& key_id() const { return key_id_; }

  private:
    // Takes the length from the array, so zero bytes inside a key or hash do not end the string
    // early.
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& data) {
        return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }

    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        // The length output may be null because a detached Ed25519 signature always fills
        // crypto_sign_BYTES.
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key_.data());
        return bytes(signature);
    }

    std::string key_id_hex() const {
        std::string hex;
        // Runs from the last byte to the first, which prints the id as a little-endian number: the
        // bytes 01 00 00 00 00 00 00 00 read "0000000000000001". `pair` has room for two digits
        // and the NUL.
        for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", *it);
            hex += pair;
        }
        return hex;
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

// A manifest with one entry for the platform this test runs on.
inline std::string release_manifest(const std::string& version, const nlohmann::json& notes,
                                    const std::string& url, const std::string& signature) {
    // Both architectures get the same url and signature, so the entry is found on either. `notes`
    // is JSON rather than a string, which lets a test pass null or a value of the wrong type.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", notes},
        {"pub_date", "2025-06-01T09:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", url}, {"signature", signature}}},
          {"linux-aarch64", {{"url", url}, {"signature", signature}}}}},
    };
    return manifest.dump();
}

// Records what it is asked to do; answers the errors it is given.
class RecordingInstaller final : public updater::Installer {
  public:
    core::Status<updater::UpdaterError> ensure_replaceable() const override {
        std::lock_guard lock(mutex_);
        if (replaceable_error) {
            return core::err(*replaceable_error);
        }
        return {};
    }

    core::Status<updater::UpdaterError> install(std::string_view package) override {
        std::lock_guard lock(mutex_);
        // Recorded before the error is looked at, so a failing install is counted too. The package
        // is copied, since the view need not outlive the call.
        installed_.emplace_back(package);
        if (install_error) {
            return core::err(*install_error);
        }
        return {};
    }

    core::Status<updater::UpdaterError> restart() override {
        std::lock_guard lock(mutex_);
        // Counts attempts, including those that answer with `restart_error`.
        ++restarts_;
        if (restart_error) {
            return core::err(*restart_error);
        }
        return {};
    }

    // Hands out a copy made under the lock, so a test can walk through it while another thread
    // still installs.
    std::vector<std::string> installed() const {
        std::lock_guard lock(mutex_);
        return installed_;
    }

    int restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }

    // The methods read these three under the mutex, but a test sets them without it, so set them
    // before another thread can call the installer. Left empty, each call succeeds.
    std::optional<updater::UpdaterError> replaceable_error;
    std::optional<updater::UpdaterError> install_error;
    std::optional<updater::UpdaterError> restart_error;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> installed_;
    int restarts_ = 0;
};

}  // namespace vellumtrack::testing

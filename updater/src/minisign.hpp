// Verification of minisign signatures (Ed25519 over the message or, for the "ED" form, over its
// BLAKE2b-512 hash, plus the global signature that binds the trusted comment).
#pragma once

#include <string_view>

#include "result.hpp"
#include "updater_error.hpp"

namespace vellumtrack::updater {

// `signature_base64`: Base64 of a minisign signature file's whole text.
// `public_key_base64`: Base64 of a minisign public key file's whole text.
// Every failure is one of the signature errors.
core::Status<UpdaterError> verify_minisign(std::string_view message,
                                           std::string_view signature_base64,
                                           std::string_view public_key_base64);

}  // namespace vellumtrack::updater

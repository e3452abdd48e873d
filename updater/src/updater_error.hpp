// The failures of checking, downloading, verifying and installing a release, and the kind each
// one is reported as.
#pragma once

#include <filesystem>
#include <string>

#include "update_state.hpp"

namespace vellumtrack::updater {

enum class UpdaterErrorCode {
    NoEndpoint,           // no release feed address is set
    InvalidEndpoint,      // an address is not a valid URL
    InsecureEndpoint,     // an address would travel in clear
    InvalidVersion,       // a version text is not a semantic version
    InvalidManifest,      // the release manifest is not JSON of the expected shape
    PlatformMissing,      // the manifest names no package for this platform
    UnsupportedPlatform,  // this build's processor or system has no platform name
    Http,                 // the exchange failed: connection, time-out, body, or an error status
    Download,             // the package download failed with a message
    BadSignature,         // the signature does not verify with the configured key
    InvalidBase64,        // the signature or the public key is not valid Base64
    SignatureNotText,     // the decoded signature is not text
    InvalidPackage,       // the verified package cannot be installed as it is
    Io,                   // a file operation failed
    Restart,              // the installed program could not be started
    SystemManaged,        // the system owns the installed program; its package manager updates it
    FolderNotWritable,    // this user may not put a new program into the installed program's folder
};

struct UpdaterError {
    UpdaterErrorCode code;
    std::string message;                // English, for the log line only
    std::filesystem::path folder = {};  // FolderNotWritable: the folder concerned
};

UpdateErrorKind update_error_kind(const UpdaterError& error);

}  // namespace vellumtrack::updater

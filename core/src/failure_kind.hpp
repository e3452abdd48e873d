// The failures a user can do something about, by kind, and what the user reads for each: what
// happened and what to do, in Japanese. A library's or the system's own text is never part of it;
// it belongs to the log line.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vellumtrack::core {

enum class FailureKind {
    DiskFull,          // no space left, or the user's quota used up
    ReadOnly,          // a read-only file system
    NoPermission,      // the user may not read or write there
    Missing,           // the folder or file is not there (removed, moved, or not mounted)
    TimedOut,          // a network folder or a service did not answer in time
    Unreachable,       // the device, the medium or the network share cannot be reached
    DeviceError,       // the disk itself failed to read or write
    NameTooLong,       // the file's name or path is longer than the file system takes
    NotUtf8,           // a text file whose content is not UTF-8
    CannotOpen,        // a database file that cannot be opened at all
    ReadOnlyDatabase,  // a database file that may be read but not written
    NotADatabase,      // a database file that is not one, or is damaged
    DatabaseLocked,    // another program holds the database file
    NoUserManager,     // this session has no systemd user manager to run the daily timer
    Unknown,           // anything else; the user reads its number only
};

struct FailureText {
    std::string_view what;    // what happened, without the closing "。"
    std::string_view remedy;  // what to do, without the closing "。"
};

FailureText failure_text(FailureKind kind);

// "{what}。{remedy}。"
std::string failure_message(FailureKind kind);

// The kind of an error of the file system calls (an errno value).
FailureKind failure_kind_of(const std::error_code& error);

// The kind of an SQLite result code, primary or extended.
FailureKind sqlite_failure_kind(int result_code);

// What the user reads for an error of the file system calls: the kind's message, or for an error
// of no known kind one that gives its number.
std::string io_failure_message(const std::error_code& error);

// The same for an SQLite result code.
std::string sqlite_failure_message(int result_code);

}  // namespace vellumtrack::core

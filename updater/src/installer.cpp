/*
 * Replaces the program's executable with a new ELF image and then runs that image in the same
 * process. ensure_replaceable only asks: first whether the Debian database lists the file, then
 * whether its folder permits a rename. install does not repeat these questions, so they have to be
 * asked before it. It writes a temporary file beside the program, gives it the old file's mode and
 * renames it over the path, which restart then executes. All of them work on the one path given at
 * construction.
 */
#include "installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "child_process.hpp"
#include "file_io.hpp"

namespace vellumtrack::updater {

namespace {

// Split in two because a hex escape takes in every hex digit that follows, and the E of "ELF" is
// one.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

UpdaterError io_error(const std::string& what, const std::error_code& error) {
    return UpdaterError{UpdaterErrorCode::Io, what + ": " + error.message()};
}

// Makes the rename itself durable, not only the file's content.
void sync_folder(const std::filesystem::path& folder) {
    // Nothing is reported when this fails: the rename has already happened, and the new program is
    // in place either way.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

UpdaterError system_managed(const std::string& why) {
    return UpdaterError{UpdaterErrorCode::SystemManaged, why};
}

// Whether a rename by this process may put another file in the place of `file`: the folder must
// be writable and searchable, and a sticky folder keeps others' files (root aside).
bool may_replace(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    // AT_EACCESS asks for the effective user, whose rights the rename will use; the default would
    // be the real user. The file's own write permission plays no part, since a rename changes only
    // the folder.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return false;
    }
    struct stat folder_info {};
    struct stat file_info {};
    if (::stat(folder.c_str(), &folder_info) != 0 || ::stat(file.c_str(), &file_info) != 0) {
        return false;
    }
    const uid_t user = ::geteuid();
    // In a root-owned folder with mode 1777, user 1000 may replace a file of their own but not one
    // of root's. Without the sticky bit, the folder check above is enough.
    return (folder_info.st_mode & S_ISVTX) == 0 || user == 0 || file_info.st_uid == user ||
           folder_info.st_uid == user;
}

// dpkg-query matches its argument as a glob; a literal path escapes the glob's characters.
std::string literal_pattern(const std::string& path) {
    std::string pattern;
    for (char c : path) {
        // "/opt/a[1]" becomes "/opt/a\[1\]"; unescaped, the brackets would match "/opt/a1"
        // instead.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// True when the Debian package database lists the file; false where there is no such database.
bool listed_by_package_manager(const std::filesystem::path& file) {
    static const std::filesystem::path kQuery = "/usr/bin/dpkg-query";
    if (::access(kQuery.c_str(), X_OK) != 0) {
        return false;
    }
    platform::ChildCommand command;
    command.program = kQuery;
    command.args = {"--search", "--", literal_pattern(file.string())};
    auto query = platform::ChildProcess::start(command);
    if (!query) {
        return false;
    }
    const auto ended = query->wait_for(std::chrono::seconds(30));
    // A failed wait, or no exit within the 30 seconds, counts as not listed. The query is killed
    // first so that it does not run on.
    if (!ended || !ended->has_value()) {
        query->kill_tree();
        return false;
    }
    // dpkg-query exits with a failure when no package has the path, so the exit status alone is
    // the answer.
    return (*ended)->success();
}

}  // namespace

ExecutableInstaller::ExecutableInstaller(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

core::Status<UpdaterError> ExecutableInstaller::ensure_replaceable() const {
    // The path is empty when running_program_installer could not read its link. A NUL inside would
    // cut c_str() short, and the system calls would act on another file.
    if (executable_.empty() || core::has_nul(executable_)) {
        return core::err(UpdaterError{UpdaterErrorCode::Io, "the installed program is unknown"});
    }
    // Only the package database tells that the system owns the program: a folder that this user
    // cannot write to may hold a copy of the user's own.
    if (listed_by_package_manager(executable_)) {
        return core::err(system_managed(executable_.string() + " belongs to a system package"));
    }
    // Asked second, so a packaged program in a folder closed to this user is reported as
    // SystemManaged and not as FolderNotWritable.
    if (!may_replace(executable_)) {
        const auto folder = executable_.parent_path();
        return core::err(UpdaterError{UpdaterErrorCode::FolderNotWritable,
                                      folder.string() + " cannot be written by this user", folder});
    }
    return {};
}

core::Status<UpdaterError> ExecutableInstaller::install(std::string_view package) {
    // Looks at the first four bytes only, which also turns away an empty package, and does so
    // before anything on disk is touched.
    if (!package.starts_with(kElfMagic)) {
        return core::err(UpdaterError{UpdaterErrorCode::InvalidPackage,
                                      "the update package is not an executable"});
    }
    if (executable_.empty() || core::has_nul(executable_)) {
        return core::err(UpdaterError{UpdaterErrorCode::Io, "the installed program is unknown"});
    }
    struct stat current {};
    if (::stat(executable_.c_str(), &current) != 0) {
        return core::err(io_error("the installed program cannot be read",
                                  std::error_code(errno, std::generic_category())));
    }
    // The same folder means the same file system, without which rename would fail. `+=` extends
    // the file name: "/opt/app" becomes "/opt/app.vellumtrack-update".
    auto temp = executable_;
    temp += ".vellumtrack-update";
    if (auto written = core::write_file(temp, package); !written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return core::err(io_error("the update cannot be written", written.error()));
    }
    // The mode is set before the rename, so the program's path never names a file that cannot be
    // executed. The mask drops the file type bits: 0100755 becomes 0755.
    if (::chmod(temp.c_str(), current.st_mode & 07777) != 0 ||
        ::rename(temp.c_str(), executable_.c_str()) != 0) {
        // Taken before the removal, which may overwrite errno.
        const std::error_code error(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return core::err(io_error("the update cannot replace the installed program", error));
    }
    sync_folder(executable_.parent_path());
    return {};
}

core::Status<UpdaterError> ExecutableInstaller::restart() {
    std::string program = executable_.string();
    // argv needs writable characters, hence the local copy of the path. A successful execv does
    // not return, so the code after it runs only on failure.
    char* const argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    return core::err(
        UpdaterError{UpdaterErrorCode::Restart,
                     std::string("the updated program cannot start: ") + std::strerror(errno)});
}

std::shared_ptr<Installer> running_program_installer() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link is not reported here; the empty path makes ensure_replaceable and install
    // answer with an Io error later.
    return std::make_shared<ExecutableInstaller>(error ? std::filesystem::path() : executable);
}

}  // namespace vellumtrack::updater

#include "installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "file_io.hpp"

namespace vellumtrack::updater {

namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

UpdaterError io_error(const std::string& what, const std::error_code& error) {
    return UpdaterError{UpdaterErrorCode::Io, what + ": " + error.message()};
}

// Makes the rename itself durable, not only the file's content.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

ExecutableInstaller::ExecutableInstaller(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

core::Status<UpdaterError> ExecutableInstaller::install(std::string_view package) {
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
    auto temp = executable_;
    temp += ".vellumtrack-update";
    if (auto written = core::write_file(temp, package); !written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return core::err(io_error("the update cannot be written", written.error()));
    }
    if (::chmod(temp.c_str(), current.st_mode & 07777) != 0 ||
        ::rename(temp.c_str(), executable_.c_str()) != 0) {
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
    char* const argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    return core::err(
        UpdaterError{UpdaterErrorCode::Restart,
                     std::string("the updated program cannot start: ") + std::strerror(errno)});
}

std::shared_ptr<Installer> running_program_installer() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return std::make_shared<ExecutableInstaller>(error ? std::filesystem::path() : executable);
}

}  // namespace vellumtrack::updater

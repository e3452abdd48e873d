#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

IoError last_error() {
    return {errno, std::generic_category()};
}

IoError nul_in_path() {
    return std::make_error_code(std::errc::invalid_argument);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now so that a failed close (a late write error on some file systems) is seen.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

}  // namespace

bool has_nul(const fs::path& path) {
    return path.native().find('\0') != std::string::npos;
}

Result<std::string, IoError> read_file(const fs::path& path) {
    if (has_nul(path)) {
        return err(nul_in_path());
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return err(last_error());
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return err(last_error());
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

namespace {

Status<IoError> write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return err(last_error());
        }
        done += static_cast<std::size_t>(put);
    }
    // Without this a crash right after the rename could leave an empty file in place of the
    // previous one. File systems that cannot sync (EINVAL) have nothing to flush.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return err(last_error());
    }
    return {};
}

}  // namespace

Status<IoError> write_file(const fs::path& path, std::string_view content,
                           OnWriteFailure on_failure) {
    if (has_nul(path)) {
        return err(nul_in_path());
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return err(last_error());
    }
    auto written = write_all(fd.get(), content);
    if (written && fd.close() != 0) {
        written = err(last_error());
    }
    if (!written && on_failure == OnWriteFailure::Remove) {
        ::unlink(path.c_str());
    }
    return written;
}

void sync_folder(const fs::path& folder) {
    if (has_nul(folder)) {
        return;
    }
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

Status<IoError> replace_file_via(const fs::path& target, const fs::path& temp_path,
                                 std::string_view content) {
    if (has_nul(target)) {
        return err(nul_in_path());
    }
    if (auto written = write_file(temp_path, content); !written) {
        return written;
    }
    if (std::rename(temp_path.c_str(), target.c_str()) != 0) {
        return err(last_error());
    }
    return {};
}

Status<IoError> move_no_replace(const fs::path& from, const fs::path& to) {
    if (has_nul(from) || has_nul(to)) {
        return err(nul_in_path());
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
        return err(IoError(error, std::generic_category()));
    }
    // Some network file systems cannot refuse in a rename, but a hard link never replaces.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());  // a leftover temporary file is harmless
        return {};
    }
    error = errno;
    if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) {
        return err(IoError(error, std::generic_category()));
    }
    // Neither is supported: the best left is to look right before the rename.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        return err(std::make_error_code(std::errc::file_exists));
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return err(last_error());
    }
    return {};
}

Status<IoError> create_folders(const fs::path& folder) {
    if (has_nul(folder)) {
        return err(nul_in_path());
    }
    if (folder.empty()) {
        return {};  // the current folder, as for any relative path
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return err(error);
    }
    return {};
}

}  // namespace vellumtrack::core

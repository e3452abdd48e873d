#include "output_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "settings_commands.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

int create_probe(int folder_fd, const char* name) {
    // O_EXCL with O_NOFOLLOW: a link planted at the name is never followed, its target never
    // created or emptied.
    return ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

core::Status<std::string> ensure_writable_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return core::err(std::string(kFolderNotCreatedText));
    }

    // Every later step works relative to the opened folder, so a swapped path cannot redirect it.
    const FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        return core::err(std::string(kFolderNotWritableText));
    }
    const std::string name(kWriteProbeFileName);
    int probe = create_probe(folder_fd.get(), name.c_str());
    if (probe < 0 && errno == EEXIST) {
        // A leftover probe (or a link at its name) goes, as the probe would go afterwards anyway.
        if (::unlinkat(folder_fd.get(), name.c_str(), 0) == 0) {
            probe = create_probe(folder_fd.get(), name.c_str());
        }
    }
    if (probe < 0) {
        return core::err(std::string(kFolderNotWritableText));
    }
    ::close(probe);
    // A probe that cannot be removed does not make the folder unusable.
    (void)::unlinkat(folder_fd.get(), name.c_str(), 0);
    return {};
}

FolderDialogRequest output_folder_dialog(const std::filesystem::path& config_folder,
                                         const std::filesystem::path& home_folder) {
    FolderDialogRequest request{std::string(kFolderDialogTitle), home_folder};
    if (auto settings = load_settings_for_app(config_folder); settings) {
        const std::filesystem::path saved(settings->output_root);
        std::error_code error;
        if (saved.is_absolute() && std::filesystem::is_directory(saved, error)) {
            request.start_folder = saved;
        }
    }
    return request;
}

core::Result<std::optional<std::string>, std::string> answer_output_folder_choice(
    const FolderDialogAnswer& answer) {
    switch (answer.kind) {
        case FolderDialogAnswer::Kind::Cancelled:
            return std::optional<std::string>();
        case FolderDialogAnswer::Kind::NotLocal:
            return core::err(std::string(kUnresolvablePathText));
        case FolderDialogAnswer::Kind::LocalPath:
            break;
    }
    if (!core::is_valid_utf8(answer.path.native())) {
        return core::err(std::string(kFolderNameNotTextText));
    }
    if (auto writable = ensure_writable_folder(answer.path); !writable) {
        return core::err(std::move(writable).error());
    }
    return std::optional<std::string>(answer.path.native());
}

}  // namespace vellumtrack::app

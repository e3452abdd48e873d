#include "executable_path.hpp"

#include <system_error>

namespace vellumtrack::platform {

core::Result<std::filesystem::path, std::string> current_executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return core::err(error.message());
    }
    return path;
}

}  // namespace vellumtrack::platform

/*
 * Finds the running program's path by reading the link Linux keeps in /proc; on failure the
 * system's message is logged and a text for the user returned.
 */
#include "executable_path.hpp"

#include <system_error>

#include "diagnostic_log.hpp"
#include "failure_kind.hpp"

namespace vellumtrack::platform {

core::Result<std::filesystem::path, std::string> current_executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        core::log_diagnostic("executable", "/proc/self/exe: " + error.message());
        return core::err(core::io_failure_message(error));
    }
    return path;
}

}  // namespace vellumtrack::platform

// Where the running program's file lies.
#pragma once

#include <filesystem>
#include <string>

#include "result.hpp"

namespace vellumtrack::platform {

// The full path of the running executable, from /proc/self/exe. Failure: what the user reads for
// the system's error.
core::Result<std::filesystem::path, std::string> current_executable_path();

}  // namespace vellumtrack::platform

// Where the running program's file lies.
#pragma once

#include <filesystem>
#include <string>

#include "result.hpp"

namespace vellumtrack::platform {

// The full path of the running executable, from /proc/self/exe. Failure: the system's error text.
core::Result<std::filesystem::path, std::string> current_executable_path();

}  // namespace vellumtrack::platform

#include "inherited_children.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumtrack::platform {

namespace {

// The parent's id from /proc/<pid>/stat: the fourth field, counted after the command's closing
// parenthesis (the command itself may hold blanks and parentheses).
bool parent_of(const std::filesystem::path& stat_file, pid_t& parent) {
    std::ifstream in(stat_file);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string line = text.str();
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long value = 0;
    if (!(fields >> state >> value)) {
        return false;
    }
    parent = static_cast<pid_t>(value);
    return true;
}

}  // namespace

std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        pid_t parent = 0;
        if (parent_of(entry.path() / "stat", parent) && parent == self) {
            children.push_back(pid);
        }
    }
    return children;
}

void reap_inherited_children() {
    auto children = child_processes();
    if (children.empty()) {
        return;
    }
    // Waits for these processes only, one after the other; the program's own children are
    // waited for by whoever started them.
    std::thread([children = std::move(children)] {
        for (const pid_t child : children) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

}  // namespace vellumtrack::platform

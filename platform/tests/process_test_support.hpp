// Helpers of the tests that start child processes: small executable scripts and a bounded wait
// for a process to be gone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vellumtrack::platform::testing {

// Writes a /bin/sh script and makes it executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Gone means no such process, or a zombie that only waits to be reaped.
inline bool process_gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

// Looks again every 20 ms until `done` answers true or `limit` has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The number written into `path` by a script, once the file holds a whole line. A file that never
// holds one fails the test: the process it should name never ran, and 0 names no process, so a
// check that it is gone would pass without having looked at anything.
inline long read_pid_file(const std::filesystem::path& path) {
    long pid = 0;
    eventually([&] {
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line) || in.eof()) {
            return false;
        }
        pid = std::stol(line);
        return true;
    });
    if (pid <= 0) {
        ADD_FAILURE() << "no process id was written to " << path;
    }
    return pid;
}

}  // namespace vellumtrack::platform::testing

// The peak memory of one piece of work, measured in a child process of its own, so that neither
// what the test process allocated before nor another measurement's freed memory blurs it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vellumtrack::core::testing {

// Under AddressSanitizer freed memory is held back and every block grows: sizes say nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// One "Vm…:" line of /proc/self/status in KiB; -1 when it is missing.
inline long process_status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            std::istringstream value(line.substr(field.size()));
            long kib = -1;
            value >> kib;
            return kib;
        }
    }
    return -1;
}

// How many bytes the resident memory rose above its level just before `work` ran, at its highest,
// in a forked child that runs `work` alone; nothing when the system cannot tell. Fork from a test
// that has started no thread.
inline std::optional<std::size_t> peak_memory_growth(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        long growth = -1;
        // "5" sets the peak back to the present level.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;
        const long before = std::max(process_status_kib("VmRSS:"), process_status_kib("VmHWM:"));
        if (reset && before >= 0) {
            work();
            const long peak = process_status_kib("VmHWM:");
            growth = peak < before ? 0 : peak - before;
        }
        const bool written = ::write(fds[1], &growth, sizeof growth) == sizeof growth;
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    long growth = -1;
    const bool read = child > 0 && ::read(fds[0], &growth, sizeof growth) == sizeof growth;
    ::close(fds[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    if (!read || growth < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(growth) * 1024;
}

// `count` arrays nested `depth` deep, side by side and joined by commas: of all JSON texts, about
// the one that costs a reader the most memory per byte.
inline std::string nested_array_towers(std::size_t count, std::size_t depth) {
    const std::string tower = std::string(depth, '[') + std::string(depth, ']');
    std::string text;
    text.reserve(count * (tower.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "" : ",";
        text += tower;
    }
    return text;
}

}  // namespace vellumtrack::core::testing

// Timing for the benchmarks. They print "name value" lines; scripts/bench.sh sets each figure
// beside its floor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vellumtrack::bench {

// The median of `runs` timed calls of `work`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The medians of `runs` timed calls of `work` and of `floor`, in milliseconds, after a few
// untimed ones. The two take turns, so that a busy machine weighs on both alike.
inline std::pair<double, double> paired_median_ms(int runs, const std::function<void()>& work,
                                                  const std::function<void()>& floor) {
    auto timed = [](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    for (int i = 0; i < 3; ++i) {
        work();
        floor();
    }
    std::vector<double> work_times;
    std::vector<double> floor_times;
    for (int i = 0; i < runs; ++i) {
        work_times.push_back(timed(work));
        floor_times.push_back(timed(floor));
    }
    auto median = [](std::vector<double>& times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    return {median(work_times), median(floor_times)};
}

inline void figure(const std::string& name, double value) {
    std::printf("%s %.4f\n", name.c_str(), value);
    std::fflush(stdout);
}

}  // namespace vellumtrack::bench

// How long a test waits for an event before it gives up. Every wait ends on its event; the cap
// only decides when a test that will never see it fails, so it must hold on a loaded machine:
// what the test itself imposes (a wait the program is told to make), plus a margin that grows
// with the build's time scale and with the load per core the machine has when the wait begins.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#ifndef VT_TEST_TIME_SCALE
#define VT_TEST_TIME_SCALE 1
#endif

namespace vellumtrack::core::testing {

// Runnable processes per core this process may use, at least 1: a quiet machine answers 1, six busy
// loops beside a test on two cores about 4. Capped, so that a runaway load cannot make a cap of
// hours.
inline double load_per_core() {
    double load = 0;
    if (::getloadavg(&load, 1) != 1) {
        return 1;
    }
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    return std::clamp(load / std::max(cores, 1), 1.0, 4.0);
}

// `margin` is what the wait needs beyond `imposed` on a two-core machine with no more runnable
// processes than cores.
inline std::chrono::milliseconds patience(std::chrono::milliseconds imposed,
                                          std::chrono::milliseconds margin) {
    const double slower = VT_TEST_TIME_SCALE * load_per_core();
    const double longer = std::ceil(static_cast<double>(margin.count()) * slower);
    return imposed + std::chrono::milliseconds(static_cast<long long>(longer));
}

inline std::chrono::milliseconds patience(std::chrono::milliseconds margin) {
    return patience(std::chrono::milliseconds(0), margin);
}

}  // namespace vellumtrack::core::testing

/*
 * Turns system clock time points into epoch milliseconds and local time stamps. The SystemClock
 * methods only pass the current time to the two free functions, which can therefore be called with
 * a fixed time.
 */
#include "system_clock.hpp"

#include <ctime>

namespace vellumtrack::app {

std::int64_t unix_ms_at(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() < 0) {
        return 0;
    }
    // duration_cast cuts toward zero, which is rounding down only because negative counts have
    // returned above: 1,999,999 microseconds give 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string local_stamp_at(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        // Only for times beyond what the C library can break down; keep the fixed width.
        return "00000000-000000";
    }
    char stamp[32];
    const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(stamp, size);
}

std::int64_t SystemClock::now_ms() {
    return unix_ms_at(std::chrono::system_clock::now());
}

std::string SystemClock::local_stamp() {
    return local_stamp_at(std::chrono::system_clock::now());
}

}  // namespace vellumtrack::app

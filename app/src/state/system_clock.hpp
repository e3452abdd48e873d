// The application's clock on the system time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pipeline_interfaces.hpp"

namespace vellumtrack::app {

// Whole milliseconds since the Unix epoch, rounded down; 0 for a time before the epoch.
std::int64_t unix_ms_at(std::chrono::system_clock::time_point time);

// Local time as "%Y%m%d-%H%M%S".
std::string local_stamp_at(std::chrono::system_clock::time_point time);

class SystemClock final : public core::Clock {
  public:
    std::int64_t now_ms() override;
    std::string local_stamp() override;
};

}  // namespace vellumtrack::app

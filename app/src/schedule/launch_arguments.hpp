// What the program's own command line asks of a launch.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vellumtrack::app {

inline constexpr std::string_view kScheduledRunSwitch = "--scheduled-run";

// True when an argument is exactly the switch (letter case included, nothing appended); however
// often it occurs, one scheduled run starts.
bool requests_scheduled_run(std::span<const std::string> arguments);

}  // namespace vellumtrack::app

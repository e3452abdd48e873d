/*
 * Scans the launch arguments for one equal to the scheduled-run switch, wherever it stands.
 */
#include "launch_arguments.hpp"

#include <algorithm>

namespace vellumtrack::app {

bool requests_scheduled_run(std::span<const std::string> arguments) {
    return std::find(arguments.begin(), arguments.end(), kScheduledRunSwitch) != arguments.end();
}

}  // namespace vellumtrack::app

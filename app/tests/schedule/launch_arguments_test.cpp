/*
 * Feeds whole argument lists, program path first, to requests_scheduled_run and checks that it
 * answers true when an argument equals --scheduled-run exactly, after a link or repeated, and
 * false for near misses in case, prefix, spacing or value.
 */
#include "launch_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumtrack::app {
namespace {

TEST(RequestsScheduledRun, OnlyTheExactSwitchCounts) {
    struct Case {
        std::vector<std::string> arguments;
        bool scheduled;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/vellumtrack"}, false},
        {{"/usr/bin/vellumtrack", "--scheduled-run"}, true},
        {{"/usr/bin/vellumtrack", "--scheduled-run", "--scheduled-run"}, true},
        {{"/usr/bin/vellumtrack", "vellumtrack://settings", "--scheduled-run"}, true},
        {{"/usr/bin/vellumtrack", "--Scheduled-Run"}, false},
        {{"/usr/bin/vellumtrack", "--scheduled-run=1"}, false},
        {{"/usr/bin/vellumtrack", "scheduled-run"}, false},
        {{"/usr/bin/vellumtrack", " --scheduled-run"}, false},
    };
    for (const auto& c : cases) {
        // Names a failing row by its last argument; back() needs a non-empty list, which the
        // program path guarantees.
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(requests_scheduled_run(c.arguments), c.scheduled);
    }
}

}  // namespace
}  // namespace vellumtrack::app

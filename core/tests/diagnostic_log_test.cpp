#include "diagnostic_log.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace vellumtrack::core {
namespace {

// Outside text cannot forge a line of its own: its line breaks are written as escapes.
TEST(DiagnosticLog, LineBreaksInTheTextAreEscaped) {
    std::ostringstream captured;
    std::streambuf* const saved = std::cerr.rdbuf(captured.rdbuf());
    log_diagnostic("engine", "failed: a\nb\r\n[settings] forged");
    std::cerr.rdbuf(saved);
    EXPECT_EQ(captured.str(), "[engine] failed: a\\nb\\r\\n[settings] forged\n");
}

}  // namespace
}  // namespace vellumtrack::core

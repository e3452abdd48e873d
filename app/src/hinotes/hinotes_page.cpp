/*
 * Supplies the site's root address and the real clocks, as thin wrappers over the origin
 * normalizer and the standard library.
 */
#include "hinotes_page.hpp"

#include <cstdlib>
#include <thread>

#include "system_clock.hpp"
#include "text.hpp"

namespace vellumtrack::app {

core::Result<std::string, std::string> parse_hinotes_address(std::string_view origin) {
    auto normalized = normalize_hinotes_origin(core::trim_unicode(origin));
    if (!normalized) {
        return core::err(std::string(kHinotesUrlInvalidText));
    }
    return std::move(normalized).value() + "/";
}

std::string hinotes_origin_from_environment() {
    if (const char* value = std::getenv(kHinotesOriginVariable)) {
        // Copied at once, since a later change to the environment may invalidate the pointer.
        return value;
    }
    return std::string(kDefaultHinotesOrigin);
}

std::chrono::steady_clock::time_point SystemPacing::now() {
    return std::chrono::steady_clock::now();
}

void SystemPacing::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::uint64_t SystemPacing::wall_ms() {
    return static_cast<std::uint64_t>(unix_ms_at(std::chrono::system_clock::now()));
}

}  // namespace vellumtrack::app

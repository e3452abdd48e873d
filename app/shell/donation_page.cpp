/*
 * Checks the configured donation address and widens it to a pattern for its whole host, dropping
 * the path.
 */
#include "donation_page.hpp"

#include "text.hpp"

namespace vellumtrack::app {

core::Result<std::string, std::string> donation_site_pattern(std::string_view url) {
    auto refuse = [&] {
        return core::err(std::string(kDonationPageInvalidPrefix) + std::string(url));
    };
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size() ||
        core::ascii_lowercase(url.substr(0, kScheme.size())) != kScheme) {
        return refuse();
    }
    const std::string_view rest = url.substr(kScheme.size());
    // Without a slash, find() gives npos and the whole rest is the host. A port's ':' or a query's
    // '?' before the first slash stays in it and is refused by the loop below.
    const std::string host = core::ascii_lowercase(rest.substr(0, rest.find('/')));
    if (host.empty() || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string::npos) {
        return refuse();
    }
    for (char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            return refuse();
        }
    }
    for (char c : rest) {
        // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
        // characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
            return refuse();
        }
    }
    return std::string(kScheme) + host + "/*";
}

}  // namespace vellumtrack::app

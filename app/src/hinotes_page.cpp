/*
 * Turns a configured HiNotes address into one canonical form, scheme, host, optional port and a
 * closing slash, or refuses it with a fixed text. The raw value comes from an environment variable
 * or a built-in default and is not checked when it is read; parse_hinotes_address does that.
 * SystemPacing supplies the real clocks and the real sleep.
 */
#include "hinotes_page.hpp"

#include <cstdlib>
#include <thread>

#include "system_clock.hpp"
#include "text.hpp"

namespace vellumtrack::app {

namespace {

// Capitals are missing because the parser lowercases first. A slash, '@' or '%' is refused too, so
// no path or user name passes as part of a host.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Five digits at most keep the sum within 99999, so it cannot overflow before the range check:
// "65535" passes, "0" and "65536" do not.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value <= 65535;
}

// Whole names are compared, so a longer name that merely begins with "localhost" is not taken for
// this machine.
bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

core::Result<std::string, std::string> parse_hinotes_address(std::string_view origin) {
    const auto invalid = [] { return core::err(std::string(kHinotesUrlInvalidText)); };
    const std::string text = core::ascii_lowercase(core::trim_unicode(origin));
    std::string_view rest = text;
    std::string_view scheme;
    for (std::string_view candidate : {"https://", "http://"}) {
        if (rest.starts_with(candidate)) {
            scheme = candidate;
            rest.remove_prefix(candidate.size());
            break;
        }
    }
    if (scheme.empty()) {
        return invalid();
    }
    // One closing slash is dropped; a second one, or a path, stays in the text and fails the host
    // or port check.
    if (rest.ends_with("/")) {
        rest.remove_suffix(1);
    }
    std::string_view host = rest;
    std::string_view port;
    // A bracketed host has colons of its own, so it must be split at the bracket before the search
    // for a port colon.
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return invalid();
        }
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) {
                return invalid();
            }
            port = after.substr(1);
            if (!is_port(port)) {
                return invalid();
            }
        }
        if (host != "[::1]") {
            return invalid();
        }
    } else {
        if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (!is_port(port)) {
                return invalid();
            }
        }
        if (host.empty() || host.front() == '.' || host.front() == '-' ||
            host.find("..") != std::string_view::npos) {
            return invalid();
        }
        for (char c : host) {
            if (!is_host_char(c)) {
                return invalid();
            }
        }
    }
    // Plain HTTP only for a site on this machine: the sign-in must never travel in clear.
    if (scheme == "http://" && !is_loopback_host(host)) {
        return invalid();
    }
    std::string address(scheme);
    address.append(host);
    if (!port.empty()) {
        address.append(":").append(port);
    }
    address.append("/");
    return address;
}

std::string hinotes_origin_from_environment() {
    // A variable that is set but empty still beats the default; parse_hinotes_address then refuses
    // the empty text for want of a scheme.
    if (const char* value = std::getenv(kHinotesOriginVariable)) {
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

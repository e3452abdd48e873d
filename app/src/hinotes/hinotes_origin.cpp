/*
 * Turns a configured or overriding address into one canonical origin, or refuses it with a message
 * quoting the input as given. The value is lowercased, loses one trailing slash, then is checked
 * by scheme, host and port, so a path, query or user information fails the host or port check. The
 * page pattern is appended to an origin without checking it again.
 */
#include "hinotes_origin.hpp"

#include "text.hpp"

namespace vellumtrack::app {

namespace {

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_valid_port(std::string_view port) {
    // Five digits at most keep the value below 100000, so it cannot overflow; 65536 passes here
    // and fails the range check.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

core::Result<std::string, std::string> normalize_hinotes_origin(std::string_view origin) {
    auto refuse = [&] {
        return core::err(std::string(kHinotesOriginInvalidPrefix) + std::string(origin));
    };
    std::string text = core::ascii_lowercase(origin);
    if (text.ends_with('/')) {
        text.pop_back();
    }
    std::string_view rest = text;
    bool secure = false;
    if (rest.starts_with("https://")) {
        secure = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return refuse();
    }
    // The one bracketed host is the IPv6 loopback address.
    const bool ipv6_loopback = rest.starts_with("[::1]");
    // With no colon this is npos, so the host is the whole rest and the port check is skipped. For
    // "[::1]:80" it is 5, the colon after the bracket.
    const std::size_t host_end = ipv6_loopback ? 5 : rest.find(':');
    std::string_view host = rest.substr(0, host_end);
    if (host_end < rest.size()) {
        if (rest[host_end] != ':' || !is_valid_port(rest.substr(host_end + 1))) {
            return refuse();
        }
    }
    if (!ipv6_loopback) {
        if (host.empty() || host.front() == '.' || host.back() == '.' ||
            host.find("..") != std::string_view::npos) {
            return refuse();
        }
        for (char c : host) {
            if (!is_host_char(c)) {
                return refuse();
            }
        }
    }
    // Plain http only reaches a stand-in on this machine, never the real site.
    if (!secure && host != "127.0.0.1" && host != "localhost" && !ipv6_loopback) {
        return refuse();
    }
    return text;
}

core::Result<std::string, std::string> effective_hinotes_origin(std::string_view configured,
                                                                const char* override_value) {
    return normalize_hinotes_origin(override_value != nullptr ? std::string_view(override_value)
                                                              : configured);
}

std::string hinotes_page_pattern(std::string_view origin) {
    return std::string(origin) + "/*";
}

}  // namespace vellumtrack::app

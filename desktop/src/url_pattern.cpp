/*
 * Parses URLs and URL patterns and decides whether a URL fits a pattern. Both take the same path
 * through split_url and split_authority, so they compare in one form: scheme and host in lower
 * case, and no port where it is the scheme's default. UrlPattern::parse adds stricter checks and
 * reports a reason on failure. UrlPattern::matches parses the candidate URL, then compares part by
 * part and stops at the first mismatch.
 */
#include "desktop/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vellumtrack::desktop {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

struct Split {
    std::string scheme;
    bool has_authority = false;
    std::string authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits without judging the parts; both URLs and patterns go through here.
std::optional<Split> split_url(std::string_view url) {
    Split out;
    // The first colon ends the scheme, whatever follows, so "localhost:8080/x" splits into scheme
    // "localhost" and path "8080/x".
    auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    out.scheme = lower(url.substr(0, colon));
    if (!valid_scheme(out.scheme)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut off before the query because a '?' after '#' belongs to the fragment:
    // "#b?c" is the fragment "b?c" and no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        out.has_authority = true;
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        out.authority = std::string(rest.substr(0, slash));
        out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    } else {
        out.path = std::string(rest);
    }
    return out;
}

// The outputs count only when this returns true; host may already be written when the port turns
// out bad. The pattern flag allows "*" as a port, which sets any_port and leaves port empty.
bool split_authority(std::string_view authority, std::string& host, std::optional<int>& port,
                     bool& any_port, bool pattern) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    std::string_view port_text;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // A bracketed address contains colons itself, so the port is looked for only after the
        // ']'. "[::1]:80" gives the host "[::1]", brackets kept, and the port text "80".
        host = lower(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return false;
            }
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        host = lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    any_port = false;
    port.reset();
    if (pattern && port_text == "*") {
        any_port = true;
        return true;
    }
    // An empty port text, as in "h:", counts as no port.
    if (!port_text.empty()) {
        int value = 0;
        auto [ptr, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end pointer check refuses "80x", ec catches overflow, and the sign test is needed
        // because from_chars accepts "-1".
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value < 0 ||
            value > 65535) {
            return false;
        }
        port = value;
    }
    return true;
}

}  // namespace

// A URL without "//", such as "mailto:a", still parses and has an empty host; only
// UrlPattern::parse insists on one.
std::optional<UrlParts> parse_url(std::string_view url) {
    auto split = split_url(url);
    if (!split) {
        return std::nullopt;
    }
    UrlParts out;
    out.scheme = split->scheme;
    out.path = split->path;
    out.query = split->query.value_or("");
    out.fragment = split->fragment.value_or("");
    if (split->has_authority) {
        bool any_port = false;
        if (!split_authority(split->authority, out.host, out.port, any_port, false)) {
            return std::nullopt;
        }
        if (out.port && out.port == default_port(out.scheme)) {
            out.port.reset();
        }
    }
    return out;
}

// The whole text has to be used up, so a matching prefix is not enough, and an empty pattern fits
// only empty text. In a URL pattern, '?' can be a wildcard only within the query or fragment,
// since split_url cuts at the first one.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one back-tracking point: linear enough for labels and URLs.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // Lets the last '*' swallow one more character and retries behind it. For "a*c" on
            // "abbc", mark goes from 1 to 2 to 3, where 'c' fits and both ends are reached.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    auto fail = [&](const char* why) {
        return err(Error{"invalid URL pattern \"" + std::string(pattern) + "\": " + why});
    };
    auto split = split_url(pattern);
    if (!split) {
        return fail("no scheme");
    }
    if (!split->has_authority || split->authority.empty()) {
        return fail("no host");
    }
    UrlPattern out;
    out.text_ = std::string(pattern);
    out.scheme_ = split->scheme;
    if (!split_authority(split->authority, out.host_, out.port_, out.any_port_, true)) {
        return fail("bad host or port");
    }
    // Accepts "*.example.org" but refuses "*", "a.*" and "*.a.*"; the second search starts at 1 to
    // skip the leading star.
    if (out.host_.find('*') != std::string::npos &&
        !(out.host_.starts_with("*.") && out.host_.find('*', 1) == std::string::npos)) {
        return fail("a host may only start with \"*.\"");
    }
    if (out.port_ && out.port_ == default_port(out.scheme_)) {
        out.port_.reset();
    }
    out.path_ = split->path;
    out.query_ = split->query;
    out.fragment_ = split->fragment;
    return out;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parts = parse_url(url);
    if (!parts || parts->scheme != scheme_) {
        return false;
    }
    if (host_.starts_with("*.")) {
        // The suffix keeps its dot: "*.example.org" leaves ".example.org", so "a.example.org" and
        // "a.b.example.org" fit. "example.org" is too short (11 against 12 characters) and
        // "badexample.org" lacks the dot.
        std::string_view suffix = std::string_view(host_).substr(1);
        if (parts->host.size() <= suffix.size() || !parts->host.ends_with(suffix)) {
            return false;
        }
    } else if (parts->host != host_) {
        return false;
    }
    if (!any_port_ && parts->port != port_) {
        return false;
    }
    if (!glob_match(path_, parts->path)) {
        return false;
    }
    // A pattern without '?' accepts any query, while one ending in a bare '?' requires the query
    // to be empty or absent.
    if (query_ && !glob_match(*query_, parts->query)) {
        return false;
    }
    if (fragment_ && !glob_match(*fragment_, parts->fragment)) {
        return false;
    }
    return true;
}

}  // namespace vellumtrack::desktop

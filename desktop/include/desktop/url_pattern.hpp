// URL and label matching used by the grant table. Pure functions, no GTK.
//
// Thread affinity: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/error.hpp"

namespace vellumtrack::desktop {

// The parts of an absolute URL. Scheme and host are lower case; the port is absent when the URL
// names none or names the scheme's default port.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<int> port;
    std::string path;  // "/" when the URL has an authority but no path
    std::string query;
    std::string fragment;
};

std::optional<UrlParts> parse_url(std::string_view url);

// Glob over a whole text: '*' stands for any run of characters, '?' for one character.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern in the constructor-string form of the URL Pattern standard, as far as grants
// need it: "https://example.com/*", "https://*.example.com/app/*", "http://127.0.0.1:8080/*".
// Scheme and port match exactly; the host matches exactly or, with a leading "*.", any
// sub-domain; the path is a glob of '*'. Search and hash are wildcards unless the pattern writes
// them ("?…", "#…"), in which case they are globs too.
class UrlPattern {
  public:
    static Result<UrlPattern> parse(std::string_view pattern);

    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    bool any_port_ = false;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace vellumtrack::desktop

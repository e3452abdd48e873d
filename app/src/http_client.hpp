// One blocking HTTP exchange over libcurl, with nothing kept between calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vellumtrack::app {

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; the caller vouches they hold no line break
    std::string body;                  // sent with Post only
    std::chrono::milliseconds timeout{30'000};  // for the whole exchange
    bool read_success_body = true;              // a body with any other status is never read
};

struct HttpResponse {
    long status = 0;  // 0 when no status line arrived
    std::string body;
    // Set when the exchange did not run to its end. Never holds a header or the body.
    std::optional<std::string> transfer_error;
};

// Redirects are not followed, so no header travels to a host the caller did not name; verbose
// output stays off.
HttpResponse send_http_request(const HttpRequest& request);

}  // namespace vellumtrack::app

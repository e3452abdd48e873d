// One blocking HTTP exchange over libcurl, with nothing kept between calls, and the reading of
// the addresses it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtrack::platform {

// Receives the body of a success answer piece by piece, with the length the server announced
// (none when it named none); answering false stops the transfer.
using BodyChunkSink =
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced_length)>;

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; the caller vouches they hold no line break
    std::string body;                  // sent with Post only
    std::chrono::milliseconds timeout{30'000};  // for the whole exchange
    // When set, an exchange in which no byte goes either way for this long ends as TimedOut with
    // `silent` set: a slow answer that keeps coming is never cut before `timeout`.
    std::chrono::milliseconds silence_limit{0};
    // When set, told while the exchange runs (about once a second, and whenever bytes move) how
    // long no byte has gone either way.
    std::function<void(std::chrono::milliseconds quiet)> on_quiet;
    bool read_success_body = true;
    // A body with any other status is read up to this many bytes, the rest left unread; none
    // when 0. It goes into the response, never to `on_body_chunk`.
    std::size_t error_body_limit = 0;
    // Redirects to https addresses only; off, no header travels to a host the caller did not name.
    bool follow_redirects = false;
    // When set, a success body goes here instead of into the response.
    BodyChunkSink on_body_chunk;
};

// Why an exchange did not run to its end, as far as its caller has to tell the cases apart: the
// first four never reached a server that answers; the next three may be one slow or broken
// exchange with a server that works.
enum class TransferFailure {
    None,
    HostUnresolved,
    ConnectRefused,
    Tls,
    Other,
    TimedOut,
    NoReply,
    Dropped,
};

struct HttpResponse {
    long status = 0;  // 0 when no status line arrived
    std::string body;
    // Set when the exchange did not run to its end: a short Japanese text of the failure's kind
    // with libcurl's detail in full-width brackets. Never holds a header or the body.
    std::optional<std::string> transfer_error;
    TransferFailure failure = TransferFailure::None;  // set with transfer_error
    bool silent = false;       // TimedOut by the request's silence limit, not its whole limit
    std::string content_type;  // as the server named it, or empty
};

// Verbose output stays off; only http and https are spoken.
HttpResponse send_http_request(const HttpRequest& request);

// An absolute http(s)-style address as libcurl reads it.
struct ParsedUrl {
    std::string url;     // normalised
    std::string scheme;  // lower case
    std::string host;    // an IPv6 host in brackets
    bool has_user = false;
    bool has_query = false;
    bool has_fragment = false;
};

// None for text that is no absolute address.
std::optional<ParsedUrl> parse_url(const std::string& text);

// https, or http to the loopback host: nothing sent can be read or changed on the way.
bool is_private_transport(const ParsedUrl& url);

}  // namespace vellumtrack::platform

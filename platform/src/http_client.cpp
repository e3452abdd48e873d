/*
 * Runs one blocking HTTP exchange per call on a libcurl easy handle of its own, turns the outcome
 * into an HttpResponse, and takes addresses apart with libcurl's URL parser. While
 * curl_easy_perform runs, libcurl calls back into receive_body with the body and, when asked for,
 * into watch_silence with the progress. Both work on structs that live on the stack of
 * send_http_request. A callback can end the transfer only through its return value, so it leaves a
 * flag that says why. Those flags are read before the CURLcode, because libcurl reports a
 * deliberate stop as an error too.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtrack::platform {

namespace {

void ensure_curl_initialized() {
    // curl_global_init is not safe to race; a function-local static runs it exactly once.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialized;
}

struct EasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What receive_body needs during one exchange, and its notes back to send_http_request. The
// pointers borrow the handle, the response's body and the request's receiver, which outlive the
// transfer. It is filled by position, so the order of the first five fields matters.
struct BodySink {
    CURL* curl = nullptr;
    bool read_success_body = true;
    std::size_t error_body_limit = 0;
    std::string* body = nullptr;
    const BodyChunkSink* on_chunk = nullptr;
    // Set when the rest of the body is not wanted; the write error that libcurl then reports does
    // not count as a failure.
    bool stopped_on_purpose = false;
    // Set when the receiver answered false or threw; unlike the stop above, this one is reported
    // as a failure.
    bool stopped_by_receiver = false;
};

// Tells how long nothing has moved either way, and ends the exchange once that reaches the
// silence limit (when there is one).
struct SilenceWatch {
    std::chrono::milliseconds limit{0};
    const std::function<void(std::chrono::milliseconds)>* on_quiet = nullptr;
    // Bytes moved both ways at the last change. The -1 differs even from a total of 0, so the
    // first callback restarts the clock.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool fell_silent = false;
};

// libcurl's progress callback; a nonzero answer aborts the transfer. With a limit of 5000 ms and
// the last byte seen at second 2, the first call at or after second 7 ends it.
int watch_silence(void* user, curl_off_t download_total, curl_off_t downloaded,
                  curl_off_t upload_total, curl_off_t uploaded) {
    (void)download_total;
    (void)upload_total;
    auto* watch = static_cast<SilenceWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Any difference counts as movement, not only growth, so counters that start over restart the
    // clock as well.
    if (downloaded + uploaded != watch->moved) {
        watch->moved = downloaded + uploaded;
        watch->since = now;
    }
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - watch->since);
    // The pointer is set for each exchange, but the function behind it is empty when only a limit
    // was asked for, and calling an empty std::function throws.
    if (*watch->on_quiet) {
        (*watch->on_quiet)(quiet);
    }
    if (watch->limit.count() > 0 && quiet >= watch->limit) {
        watch->fell_silent = true;
        return 1;
    }
    return 0;
}

// libcurl's write callback. Taking fewer bytes than offered makes the transfer end with
// CURLE_WRITE_ERROR, so each path answers either the full size or 0.
std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // The status with the body's start says all the caller needs; the rest is not waited for.
        const std::size_t room =
            sink->error_body_limit - std::min(sink->error_body_limit, sink->body->size());
        // With a limit of 1000 and 900 bytes held, room is 100: a chunk of 300 adds 100 and stops
        // the transfer, while one of 100 fits exactly and lets it go on. The min above keeps the
        // unsigned subtraction from wrapping.
        sink->body->append(data, std::min(room, size * count));
        if (room < size * count) {
            sink->stopped_on_purpose = true;
            return 0;
        }
        return size * count;
    }
    if (!sink->read_success_body) {
        sink->stopped_on_purpose = true;
        return 0;
    }
    if (*sink->on_chunk) {
        // libcurl answers -1 for an unknown length; that becomes an empty optional, not a huge
        // unsigned number.
        curl_off_t announced = -1;
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        std::optional<std::uint64_t> length;
        if (announced >= 0) {
            length = static_cast<std::uint64_t>(announced);
        }
        // Nothing may be thrown through libcurl's C frames; a throwing receiver stops the transfer.
        bool go_on = false;
        try {
            go_on = (*sink->on_chunk)(std::string_view(data, size * count), length);
        } catch (...) {
            go_on = false;
        }
        if (!go_on) {
            sink->stopped_by_receiver = true;
            return 0;
        }
        return size * count;
    }
    sink->body->append(data, size * count);
    return size * count;
}

// Folds libcurl's codes into the cases a caller tells apart. A code that is not listed comes out
// as Other, CURLE_OK included, so call it for failures only.
TransferFailure transfer_failure_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransferFailure::HostUnresolved;
        case CURLE_COULDNT_CONNECT:
            return TransferFailure::ConnectRefused;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return TransferFailure::Tls;
        case CURLE_OPERATION_TIMEDOUT:
            return TransferFailure::TimedOut;
        case CURLE_GOT_NOTHING:
            return TransferFailure::NoReply;
        // The exchange had begun and broke off; a body shorter than its announced length, for
        // example, arrives as CURLE_PARTIAL_FILE.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return TransferFailure::Dropped;
        default:
            return TransferFailure::Other;
    }
}

// A short Japanese text of what kind of failure libcurl met; its own English detail follows.
std::string_view transfer_failure_kind(CURLcode code) {
    // The grouped kinds are answered here. Other leaves this switch, and the next one looks at the
    // code itself for a more exact text.
    switch (transfer_failure_of(code)) {
        case TransferFailure::HostUnresolved:
            return "接続先のホスト名を解決できません";
        case TransferFailure::ConnectRefused:
            return "サーバーに接続できません";
        case TransferFailure::Tls:
            return "安全な接続（TLS）を確立できません";
        case TransferFailure::TimedOut:
            return "通信がタイムアウトしました";
        case TransferFailure::NoReply:
            return "サーバーから応答がありませんでした";
        case TransferFailure::Dropped:
            return "通信が途中で切断されました";
        case TransferFailure::None:
        case TransferFailure::Other:
            break;
    }
    switch (code) {
        case CURLE_WEIRD_SERVER_REPLY:
            return "サーバーの応答を読み取れません";
        case CURLE_TOO_MANY_REDIRECTS:
            return "転送（リダイレクト）が多すぎます";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "接続先のアドレスが正しくありません";
        case CURLE_OUT_OF_MEMORY:
            return "メモリが足りません";
        default:
            return "通信に失敗しました";
    }
}

// Copies one part and frees libcurl's own string. Asking for a part that the address lacks fails,
// so an empty result also serves as the test for presence.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

// libcurl keeps only pointers to the header list, the error buffer, the sink and the silence
// watch, so these locals must stay alive until curl_easy_perform returns.
HttpResponse send_http_request(const HttpRequest& request) {
    ensure_curl_initialized();
    HttpResponse response;
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) {
        response.transfer_error = "HTTP クライアントを初期化できません";
        response.failure = TransferFailure::Other;
        return response;
    }

    std::vector<std::string> lines = request.headers;
    // In libcurl's header list, a name with nothing after the colon removes that header instead of
    // sending it empty.
    if (request.method == HttpRequest::Method::Post) {
        // Without this libcurl adds "Expect: 100-continue" to larger bodies.
        lines.emplace_back("Expect:");
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        // On null the list built so far is untouched and still owned by `headers`, which frees it
        // on return.
        if (extended == nullptr) {
            response.transfer_error = "HTTP クライアントを初期化できません";
            response.failure = TransferFailure::Other;
            return response;
        }
        (void)headers.release();
        // Once the list has begun, the append returns the same head again; without the release
        // above, reset would free the very list it was just given.
        headers.reset(extended);
    }

    BodySink sink{curl.get(), request.read_success_body, request.error_body_limit, &response.body,
                  &request.on_body_chunk};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Another scheme, such as ftp, fails with CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.follow_redirects) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        // The first address may still be http; only the hops after it are held to https.
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl takes 0 as no time limit at all.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    SilenceWatch silence{request.silence_limit, &request.on_quiet};
    if (request.silence_limit.count() > 0 || request.on_quiet) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_silence);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &silence);
        // The progress function is not called until this switch is turned off.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == HttpRequest::Method::Post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so request.body must stay unchanged during the transfer.
        // The explicit size lets a body with zero bytes inside go out whole, where libcurl would
        // otherwise stop at the first one.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode result = curl_easy_perform(handle);
    // Read whatever the result was, since a status can arrive before the transfer fails or is
    // stopped.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // The text belongs to the handle and goes away with it, so it is copied into the response.
    const char* content_type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        response.content_type = content_type;
    }
    // The watcher's stop comes back as an aborted callback, which transfer_failure_of would turn
    // into Other; testing the flag first makes it a timeout.
    if (silence.fell_silent) {
        response.transfer_error = std::string(transfer_failure_kind(CURLE_OPERATION_TIMEDOUT)) +
                                  "（" + std::to_string(request.silence_limit.count()) +
                                  " ms の間、何も届きませんでした）";
        response.failure = TransferFailure::TimedOut;
        response.silent = true;
    } else if (sink.stopped_by_receiver) {
        response.transfer_error = "受信を中止しました";
        response.failure = TransferFailure::Other;
    } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.stopped_on_purpose)) {
        // libcurl may leave the buffer empty, and then its general text for the code is used.
        const std::string detail =
            error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
        response.transfer_error = std::string(transfer_failure_kind(result)) + "（" + detail + "）";
        response.failure = transfer_failure_of(result);
    }
    return response;
}

// The flags of 0 make libcurl guess nothing: text without a scheme gives none instead of being
// taken as http.
std::optional<ParsedUrl> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
    if (!url || text.empty() ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto whole = url_part(url.get(), CURLUPART_URL);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!whole || !scheme || !host) {
        return std::nullopt;
    }
    ParsedUrl parsed;
    parsed.url = std::move(*whole);
    parsed.scheme = std::move(*scheme);
    parsed.host = std::move(*host);
    // Only the presence of these parts is noted; their text stays inside `url`.
    parsed.has_user = url_part(url.get(), CURLUPART_USER).has_value();
    parsed.has_query = url_part(url.get(), CURLUPART_QUERY).has_value();
    parsed.has_fragment = url_part(url.get(), CURLUPART_FRAGMENT).has_value();
    return parsed;
}

bool is_private_transport(const ParsedUrl& url) {
    const bool loopback = url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]";
    return url.scheme == "https" || (url.scheme == "http" && loopback);
}

}  // namespace vellumtrack::platform

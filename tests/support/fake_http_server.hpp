// A scripted HTTP/1.1 server on 127.0.0.1 that runs on its own thread inside the test and
// records every request it receives, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumtrack::testing {

struct FakeReply {
    enum class Mode {
        Respond,      // the status, headers and whole body
        StallHead,    // answer nothing until the client gives up
        StallBody,    // send the head and part of the body, then wait for the client to give up
        CloseAtOnce,  // close the connection without a word
        Drip,         // the head, then each of `pieces` after `pause`; the body ends at the close
    };
    Mode mode = Mode::Respond;
    int status = 200;
    std::string body;
    std::string extra_headers;    // whole lines, each ending in "\r\n"
    bool announce_length = true;  // without, the body ends where the connection closes
    std::string content_type = "application/json";
    std::vector<std::string> pieces{};  // Drip
    std::chrono::milliseconds pause{0};
};

// A streamed answer: the head at once, then each piece after `pause`, as server-sent events.
inline FakeReply drip(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    FakeReply reply;
    reply.mode = FakeReply::Mode::Drip;
    reply.content_type = "text/event-stream";
    reply.pieces = std::move(pieces);
    reply.pause = pause;
    return reply;
}

// A whole answer with that status and body.
inline FakeReply respond(int status, std::string body = {}) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

struct RecordedRequest {
    std::string head;  // request line and header lines, up to and without the blank line
    std::string body;

    std::string request_line() const;
    // The request line's target, such as "/latest.json".
    std::string target() const;
    // Header names in the order they came, as sent.
    std::vector<std::string> header_names() const;
    // The value of the first header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
};

class FakeHttpServer {
  public:
    FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    ~FakeHttpServer();

    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    // The reply to every request whose target has no route of its own.
    void set_reply(FakeReply reply);
    void set_route(const std::string& target, FakeReply reply);
    // The reply to every request whose body holds `needle`, before any route.
    void set_reply_for_body(const std::string& needle, FakeReply reply);
    std::vector<RecordedRequest> requests() const;

  private:
    void serve();
    void handle(int connection);
    bool wait_for_close(int connection);

    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    FakeReply reply_;
    std::map<std::string, FakeReply> routes_;
    std::map<std::string, FakeReply> body_replies_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, for as long as it lives.
class RefusingPort {
  public:
    RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort();
    std::string base_url() const;

  private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vellumtrack::testing

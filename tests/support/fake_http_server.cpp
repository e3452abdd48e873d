/*
 * A scripted HTTP server on the loopback interface for tests of HTTP clients, plus a port that
 * refuses connections. One thread accepts a connection, reads a whole request, records it, and
 * then answers, stalls, drips or hangs up as the chosen reply says. Tests set replies and read the
 * recorded requests from their own thread, so this shared state is guarded by a mutex. A pipe is
 * polled alongside the sockets, so the destructor can end the server's waits for clients.
 */
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace vellumtrack::testing {

namespace {

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Splits at CRLF: "A\r\nB" gives "A" and "B". Even an empty head gives one empty line, which
// request_line() relies on when it takes the first.
std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= head.size()) {
        const auto end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return lines;
}

std::uint16_t bind_loopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests running
    // side by side do not collide.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL matters because a
        // client that has hung up would otherwise end the test process with SIGPIPE.
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Requests to the fake server must go straight to it, whatever proxy the machine names.
void bypass_proxies_for_loopback() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace

std::string RecordedRequest::request_line() const {
    return head_lines(head).front();
}

std::string RecordedRequest::target() const {
    const auto line = request_line();
    const auto start = line.find(' ');
    const auto end = line.find(' ', start + 1);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from 4 on are taken:
    // "/a?b=1". The query stays part of the target.
    return start == std::string::npos ? "" : line.substr(start + 1, end - start - 1);
}

// Names keep the order and spelling in which the client sent them; index 0 is the request line and
// is skipped.
std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    const auto lines = head_lines(head);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        names.push_back(lines[i].substr(0, lines[i].find(':')));
    }
    return names;
}

// Names match whatever their case, and the first match wins. A missing header and one with an
// empty value both give "".
std::string RecordedRequest::header(const std::string& name) const {
    const auto lines = head_lines(head);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon != std::string::npos && lower(lines[i].substr(0, colon)) == lower(name)) {
            auto value = lines[i].substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return "";
}

FakeHttpServer::FakeHttpServer() {
    bypass_proxies_for_loopback();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(listener_);
    ::listen(listener_, 8);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Started last, because serve() needs both the listening socket and the pipe. Clients can
    // connect as soon as the constructor returns; the kernel queues them until the thread accepts.
    thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Nobody reads this byte, so the pipe stays readable and each later poll sees the stop as
    // well.
    const char stop = 's';
    (void)!::write(stop_pipe_[1], &stop, 1);
    // The descriptors are closed only after the thread has stopped using them.
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::set_reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

// `target` must equal the request's target exactly, query included.
void FakeHttpServer::set_route(const std::string& target, FakeReply reply) {
    std::lock_guard lock(mutex_);
    routes_.insert_or_assign(target, std::move(reply));
}

void FakeHttpServer::set_reply_for_body(const std::string& needle, FakeReply reply) {
    std::lock_guard lock(mutex_);
    body_replies_.insert_or_assign(needle, std::move(reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            // Connections are served one at a time, so a stalled one keeps the next waiting in the
            // queue.
            handle(connection);
            ::close(connection);
        }
    }
}

// Waits until the client closes its end; false when the server is told to stop first.
bool FakeHttpServer::wait_for_close(int connection) {
    for (;;) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        char buffer[4096];
        // Data that still arrives is thrown away; an end of stream or an error counts as closed.
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

void FakeHttpServer::handle(int connection) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // A request with only a head, built to reuse the header lookup.
                RecordedRequest probe{data.substr(0, head_end), {}};
                const auto length = probe.header("Content-Length");
                // With a 50-byte head and a Content-Length of 5, 59 bytes are wanted: head, blank
                // line and body. Without the header, the request is complete at the blank line.
                wanted = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
            }
        }
        if (head_end != std::string::npos && data.size() >= wanted) {
            break;
        }
        pollfd fds[2] = {{connection, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        char buffer[4096];
        const auto n = ::recv(connection, buffer, sizeof buffer, 0);
        // A client that leaves before its request is complete leaves no record.
        if (n <= 0) {
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }

    FakeReply reply;
    {
        // The reply is copied out, so the lock is not held while sending or stalling. The request
        // is recorded before any answer, so those that get none are recorded too.
        std::lock_guard lock(mutex_);
        requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
        const auto route = routes_.find(requests_.back().target());
        reply = route != routes_.end() ? route->second : reply_;
        // A match in the body overrides the route and the default reply; if several match, the
        // last one visited wins.
        for (const auto& [needle, body_reply] : body_replies_) {
            if (requests_.back().body.find(needle) != std::string::npos) {
                reply = body_reply;
            }
        }
    }
    if (reply.mode == FakeReply::Mode::CloseAtOnce) {
        return;
    }
    if (reply.mode == FakeReply::Mode::StallHead) {
        wait_for_close(connection);
        return;
    }
    const bool dripping = reply.mode == FakeReply::Mode::Drip;
    // A stalled body announces 100 bytes more than it sends, so for 20 bytes the client is told
    // 120 and waits for the rest.
    const auto announced = reply.body.size() + (reply.mode == FakeReply::Mode::StallBody ? 100 : 0);
    const std::string length_line = reply.announce_length && !dripping
                                        ? "Content-Length: " + std::to_string(announced) + "\r\n"
                                        : "";
    // `extra_headers` goes in as it is, so each of its lines must bring its own CRLF.
    send_all(connection, "HTTP/1.1 " + std::to_string(reply.status) +
                             " Scripted\r\nContent-Type: " + reply.content_type + "\r\n" +
                             length_line + "Connection: close\r\n" + reply.extra_headers + "\r\n" +
                             reply.body);
    if (reply.mode == FakeReply::Mode::StallBody) {
        wait_for_close(connection);
    }
    for (const std::string& piece : dripping ? reply.pieces : std::vector<std::string>{}) {
        pollfd fds[1] = {{stop_pipe_[0], POLLIN, 0}};
        // Serves as a sleep that can be interrupted: 0 means the pause has passed and the piece is
        // due, anything else ends the reply. The first piece is preceded by a pause too.
        if (::poll(fds, 1, static_cast<int>(reply.pause.count())) != 0) {
            return;
        }
        send_all(connection, piece);
    }
}

// The socket is bound but never listens, so connections are refused, while holding it keeps the
// port from being given to someone else.
RefusingPort::RefusingPort() {
    bypass_proxies_for_loopback();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(socket_);
}

RefusingPort::~RefusingPort() {
    ::close(socket_);
}

std::string RefusingPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vellumtrack::testing

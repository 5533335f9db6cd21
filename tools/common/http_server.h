// The small HTTP/1.1 server that boardsim's control endpoint and boardctl's
// metrics share. Every request is read within bounds that a client cannot
// stretch: its head (request line and header lines) in size and lines, its
// body whatever its transfer encoding, and the time it takes to arrive; an
// idle keep-alive connection is closed soon. Each connection is served on a
// thread of a fixed pool, so that a few slow or idle clients leave the
// others threads to be served on. "Limits" in docs/control-endpoint.md gives
// the numbers and why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toolhttp {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;   // as sent: "/boards/0/eeprom?count=4"
    std::string path;     // the target before '?', percent-decoded
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    Headers headers;
    std::string body;
    // When the request began to arrive (or its connection was accepted, for
    // its first request): what a time-out is counted from.
    Clock::time_point arrived;

    // The header's value, its name in any case; nullopt when it is absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    Headers headers{};  // beyond Content-Type, Content-Length and Connection
};

struct Limits {
    std::size_t largestBody = 1 << 20;
    std::size_t largestHead = 16 * 1024;
    std::size_t mostHeaderLines = 64;
    // From a request's first byte (or its connection's acceptance) to its last.
    std::chrono::milliseconds requestTime{10'000};
    // How long a connection may wait, idle, for its next request.
    std::chrono::milliseconds keepAlive{2'000};
    // Connections served at once; more wait for a thread, up to 8 times as many.
    std::size_t threads = 32;
};

using Handler = std::function<Response(const Request&)>;
// The answer to a request that the server refuses itself (one it cannot
// read, or beyond the limits): the status and why, for the client.
using Refusal = std::function<Response(int status, const std::string& why)>;

class Server {
public:
    // Listens on the IPv4 address at port (0 takes a free one) and serves
    // until stopped. Throws std::system_error with the errno of the socket
    // call that failed.
    Server(const std::string& address, std::uint16_t port, Handler handler, Refusal refusal, Limits limits = {});
    // Stops, as stop() does.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // Closes the port, lets the requests under way be answered, ends every
    // connection and returns. Later calls do nothing.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Text with every byte that is not part of valid UTF-8, and every control
// character, written as \xNN: refusals quote what the client sent.
std::string printable(std::string_view text);

// Host is 127.0.0.1 or localhost, in any case, with or without ":port".
bool isLoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace toolhttp

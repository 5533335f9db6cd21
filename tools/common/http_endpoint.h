// The HTTP/1.1 endpoint that boardsim's control endpoint and boardctl's
// metrics share: Boost.Beast on Boost.Asio, every connection served
// asynchronously on one event loop. Beast frames each request and bounds
// its head and body; what is added here keeps any one client, or a group of
// them, from shutting the others out: a request's time counted from its
// first byte (or its connection's acceptance), a bounded number of requests
// per connection, and a cap on open connections past which the idlest
// connection of the client holding the most is closed. "Limits" in
// docs/control-endpoint.md gives the numbers and why.
#pragma once

#include <atomic>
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

namespace boost::asio {
class io_context;
}

namespace toolhttp {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;   // as sent: "/boards/0/eeprom?count=4"
    std::string path;     // the target before '?', percent-decoded but for %2F, which stays as sent
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    Headers headers;
    std::string body;
    // When the request began to arrive (or its connection was accepted, for
    // its first request): what a time-out is counted from.
    Clock::time_point arrived;
    // The port that the server listens on, which a Host header must name.
    std::uint16_t port = 0;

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
    // The request line and every header line together.
    std::size_t largestHead = 16 * 1024;
    std::size_t mostHeaderLines = 64;
    // From a request's first byte (or its connection's acceptance) to its last.
    std::chrono::milliseconds requestTime{10'000};
    // How long a connection may wait, idle, for its next request.
    std::chrono::milliseconds keepAlive{2'000};
    // Requests on one connection; the last is answered with Connection: close.
    std::size_t requestsPerConnection = 100;
    // Connections open at once; one more closes the idlest of another.
    std::size_t mostConnections = 512;
    // 0: the handler runs on the event loop and must not block. Otherwise it
    // runs on a pool of this many threads, for a handler that waits.
    std::size_t handlerThreads = 0;
};

using Handler = std::function<Response(const Request&)>;
// The answer to a request that the server refuses itself (one it cannot
// read, or beyond the limits): the status and why, for the client.
using Refusal = std::function<Response(int status, const std::string& why)>;

class Server {
public:
    // Listens on the IPv4 address at port (0 takes a free one) and serves on
    // the owner's event loop, which must run until stop() has returned. The
    // port is bound before anything is served. Throws std::system_error with
    // the errno of the socket call that failed.
    Server(boost::asio::io_context& loop, const std::string& address, std::uint16_t port, Handler handler,
           Refusal refusal, Limits limits = {});
    // The same on an event loop of its own, on a thread of its own.
    Server(const std::string& address, std::uint16_t port, Handler handler, Refusal refusal, Limits limits = {});
    // Stops, as stop() does.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // Closes the port, lets the requests under way be answered, ends every
    // connection and returns; on the event loop itself, returns at once and
    // the connections end soon after. Later calls do nothing.
    void stop();

private:
    friend class Session;  // a connection, in http_endpoint.cpp
    class Core;
    class OwnLoop;
    std::unique_ptr<OwnLoop> ownLoop_;  // before core_: destroyed after it
    std::shared_ptr<Core> core_;
    std::atomic<bool> stopped_{false};
};

// Text with every byte that is not part of valid UTF-8, and every control
// character, written as \xNN: refusals quote what the client sent.
std::string printable(std::string_view text);

// Host is 127.0.0.1 or localhost, in any case, with or without ":port".
bool isLoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace toolhttp

// A client of the HTTP endpoint's tests that sends whatever it is given,
// and reads what comes back within a limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "test_sockets.h"

namespace boardtest {

// A client that sends whatever it is given.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(boardtest::net::connectToLoopback(port)) {}
    ~RawClient() { boardtest::net::closeSocket(socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False once the server no longer takes bytes.
    bool send(const std::string& bytes) {
        return boardtest::net::sendAll(socket_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    // Everything the server sends until it closes, or what came within the limit.
    std::string receiveAll(std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!receiveSome(received)) break;
        }
        return received;
    }

    // The first response's status line and body, once it has all come.
    std::string response(std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto end = received.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length = received.find("Content-Length: ");
                const std::size_t size = length < end ? std::stoul(received.substr(length + 16)) : 0;
                if (received.size() >= end + 4 + size)
                    return received.substr(0, received.find("\r\n")) + " | " + received.substr(end + 4, size);
            }
            if (!receiveSome(received)) break;
        }
        return "no whole response: " + received;
    }

private:
    // Appends what comes within 10 ms; false once the server has closed.
    bool receiveSome(std::string& received) {
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) return true;
        char chunk[4096];
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        received.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    boardtest::net::Socket socket_;
};

// A client that trickles: bytes sent every interval, at most times times,
// from another thread, until the first response has come. The response's
// status line and body, and when it came.
struct Trickled {
    std::string response;
    std::chrono::steady_clock::time_point came;
};

inline Trickled answerWhileSending(RawClient& client, const std::string& bytes, std::chrono::milliseconds interval,
                                   int times) {
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        for (int i = 0; i < times && !answered && client.send(bytes); ++i) std::this_thread::sleep_for(interval);
    });
    Trickled result{client.response(std::chrono::seconds(5)), std::chrono::steady_clock::now()};
    answered = true;
    sender.join();
    return result;
}

}  // namespace boardtest

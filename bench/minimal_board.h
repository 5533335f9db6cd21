// The cheapest board that answers like one, so that a measurement shows the
// client's cost and not the board's. By default one thread serves every
// connection (epoll), so that two clients compared side by side meet the same
// board thread wherever the scheduler puts it; for clients that run at once,
// a thread per connection answers, so that the board is never their limit.
// It reads each 256-byte frame straight into the connection's buffer and
// answers from a constant reply: 3 bytes (a register read's value in bytes 1
// and 2) or, for an I2C read of n bytes, n of them. It keeps no registers and
// counts the frames it serves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "boardsim/frame_assembler.h"

namespace bench {

class MinimalBoard {
public:
    // Every register reads 0xFEFD, so that the address readers write their
    // longest text, "253.254.253.254", and show what that costs.
    static constexpr std::uint16_t registerValue = 0xFEFD;

    enum class Serving { oneThread, threadPerConnection };

    // Listens on a free loopback port; throws std::runtime_error if it cannot.
    explicit MinimalBoard(Serving serving = Serving::oneThread);
    ~MinimalBoard();
    MinimalBoard(const MinimalBoard&) = delete;
    MinimalBoard& operator=(const MinimalBoard&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t framesServed() const { return frames_.load(std::memory_order_acquire); }

private:
    struct Connection {
        boardsim::CommandFrame frame{};
        std::size_t filled = 0;
    };

    void serve();
    void accept();
    bool readFrom(int socket, Connection& connection);
    void drop(int socket);
    void answerAlone(int socket);

    Serving serving_;
    int listener_ = -1;
    int poller_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> frames_{0};
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::thread thread_;
    // Serving::threadPerConnection: each connection's socket and thread,
    // added by the serving thread only.
    std::vector<std::pair<int, std::thread>> answerers_;
};

}  // namespace bench

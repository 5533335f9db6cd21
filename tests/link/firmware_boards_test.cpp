// Boards written the way embedded firmware usually is: one connection served
// in a plain loop, with the stack's default options (Nagle's algorithm on,
// so that a small segment waits until the one before is acknowledged), or
// with TCP_NODELAY. Each answers a register read with the read's own address
// word as the value, so that a reply taken for the wrong command shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "fake_board.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using boardsim::commandFrameSize;

struct Firmware {
    const char* name;
    bool noDelay;        // TCP_NODELAY set on the board's socket
    int duplicateEvery;  // every n-th reply is sent again, 0 for none
    milliseconds duplicateAfter;
    std::size_t tailBytes;  // stray bytes after every reply
    milliseconds tailAfter;
};

class FirmwareBoard {
public:
    explicit FirmwareBoard(const Firmware& firmware) : firmware_(firmware) {
        listener_ = net::listenOnLoopback(port_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FirmwareBoard() {
        stopping_ = true;
        // Wakes the accept or the receive: the library's Disconnect comes first in the tests.
        const net::Socket waker = net::connectToLoopback(port_);
        thread_.join();
        if (waker != net::noSocket) net::closeSocket(waker);
        net::closeSocket(listener_);
    }
    FirmwareBoard(const FirmwareBoard&) = delete;
    FirmwareBoard& operator=(const FirmwareBoard&) = delete;

    std::uint16_t port() const { return port_; }
    // How many replies the board has finished with, their late bytes sent.
    int settled() const { return settled_; }

private:
    void serve() {
        while (!stopping_) {
            const net::Socket connection = net::acceptConnection(listener_);
            if (connection == net::noSocket) return;
            if (stopping_) {
                net::closeSocket(connection);
                return;
            }
            if (firmware_.noDelay) net::sendEachAtOnce(connection);
            answerUntilClosed(connection);
            net::closeSocket(connection);
        }
    }

    void answerUntilClosed(net::Socket connection) {
        CommandFrame frame{};
        for (int replies = 1; net::receiveAll(connection, frame.data(), commandFrameSize); ++replies) {
            const std::uint16_t word = addressWordOf(frame);
            const std::uint8_t reply[] = {frame[0], static_cast<std::uint8_t>(word & 0xFF),
                                          static_cast<std::uint8_t>(word >> 8)};
            if (!net::sendAll(connection, reply, sizeof reply)) return;
            if (firmware_.duplicateEvery != 0 && replies % firmware_.duplicateEvery == 0) {
                std::this_thread::sleep_for(firmware_.duplicateAfter);
                if (!net::sendAll(connection, reply, sizeof reply)) return;
            }
            if (firmware_.tailBytes != 0) {
                std::this_thread::sleep_for(firmware_.tailAfter);
                const std::vector<std::uint8_t> tail(firmware_.tailBytes, 0xEE);
                if (!net::sendAll(connection, tail.data(), tail.size())) return;
            }
            settled_ = replies;
        }
    }

    Firmware firmware_;
    std::uint16_t port_ = 0;
    net::Socket listener_ = net::noSocket;
    std::atomic<bool> stopping_{false};
    std::atomic<int> settled_{0};
    std::thread thread_;
};

struct Tally {
    int wrong = 0;
    int failed = 0;
};

// 150 reads at least 20 ms apart, each of its own register, so that a reply
// one command late carries the wrong value. Each read waits until the board
// has sent its late bytes, and a little longer for them to arrive: on a
// loaded machine the board's own sleeps can outlast the 20 ms, and late
// bytes sent after the next frame are not stale but back-to-back, which no
// drop can tell from a reply.
Tally readSlowly(std::uint16_t link, const FirmwareBoard& board) {
    Tally tally;
    for (std::uint16_t i = 0; i < 150; ++i) {
        const auto number = static_cast<std::uint16_t>(1 + i);
        std::uint16_t value = 0;
        if (!AccessBoardRegister(link, 0, 0, number, &value)) {
            ++tally.failed;
        } else if (value != number) {
            ++tally.wrong;
        }
        const auto earliest = std::chrono::steady_clock::now() + 20ms;
        const auto latest = std::chrono::steady_clock::now() + 2s;
        while (board.settled() <= i && std::chrono::steady_clock::now() < latest) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_until(earliest);
    }
    return tally;
}

// A duplicate or a stray tail that the board sends a few milliseconds after
// a reply, well before the next frame, is dropped as stale however the
// board's stack holds back small segments: the library acknowledges every
// reply at once, so that nothing waits for the next frame to be acknowledged.
TEST(FirmwareBoards, LateDuplicatesAndTailsNeverAnswerTheNextRead) {
    const Firmware table[] = {
        {"Nagle on, every fifth reply twice", false, 5, 5ms, 0, 0ms},
        {"Nagle on, 5 stray bytes after every reply", false, 0, 0ms, 5, 3ms},
        {"TCP_NODELAY, every fifth reply twice and a tail", true, 5, 5ms, 5, 3ms},
    };
    constexpr std::size_t count = std::size(table);
    std::vector<std::unique_ptr<FirmwareBoard>> boards;
    for (const Firmware& firmware : table) boards.push_back(std::make_unique<FirmwareBoard>(firmware));
    // The boards run side by side, each on its own link, so that the test takes 3 s rather than 9.
    Tally tallies[count];
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < count; ++i) {
        const auto link = static_cast<std::uint16_t>(40 + i);
        ASSERT_TRUE(Connect(link, "127.0.0.1", boards[i]->port()));
        readers.emplace_back([&tallies, &boards, i, link] { tallies[i] = readSlowly(link, *boards[i]); });
    }
    for (std::thread& reader : readers) reader.join();
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(tallies[i].wrong, 0);
        EXPECT_EQ(tallies[i].failed, 0);
        Disconnect(static_cast<std::uint16_t>(40 + i));
    }
}

}  // namespace
}  // namespace boardtest

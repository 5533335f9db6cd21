// boardsim under abuse: clients that send random bytes, half frames, open and
// drop connections at a high rate, or never read their replies. Meanwhile the
// library keeps working on other connections to the same board and on other
// boards, boardsim's memory stays bounded, and it serves new clients after.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "boardsim/simulator.h"
#include "test_sockets.h"

namespace robustness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t frameSize = 256;

namespace net = boardtest::net;

// Closes with a reset rather than the orderly end.
void resetAndClose(int socket) {
    net::resetOnClose(socket);
    net::closeSocket(socket);
}

// Sends what the socket takes without waiting; false once the board has dropped it.
bool sendSome(int socket, const std::uint8_t* bytes, std::size_t count) {
    return net::sendWithoutWaiting(socket, bytes, count) >= 0;
}

void drain(int socket) {
    std::uint8_t sink[65536];
    while (net::receiveWithoutWaiting(socket, sink, sizeof sink) > 0) {
    }
}

// Ends the sending half and reads until the board, having answered every
// frame, closes its end.
void finishOrderly(int socket) {
    ::shutdown(socket, SHUT_WR);
    std::uint8_t sink[65536];
    while (net::receiveSome(socket, sink, sizeof sink) > 0) {
    }
    net::closeSocket(socket);
}

std::size_t residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// Clients of the library on the test's thread: each link writes its own bank's
// port register and reads it back, over and over, while the abuse goes on.
class Probe {
public:
    struct Target {
        std::uint16_t link;
        std::uint16_t port;
        std::uint8_t bank;
    };

    explicit Probe(std::vector<Target> targets) : targets_(std::move(targets)) {
        for (const Target& target : targets_) EXPECT_TRUE(Connect(target.link, "127.0.0.1", target.port));
    }
    ~Probe() {
        for (const Target& target : targets_) Disconnect(target.link);
    }

    // Rounds while `busy` holds, and at least a few; stops at the first failure.
    void runWhile(const std::function<bool()>& busy) {
        do {
            for (const Target& target : targets_) round(target);
        } while ((busy() || rounds_ < 20) && !::testing::Test::HasFatalFailure());
    }

    int rounds() const { return rounds_; }

private:
    void round(const Target& target) {
        const auto value = static_cast<std::uint16_t>(next_++ * 40503U);
        std::uint16_t read = 0;
        ASSERT_TRUE(SetPort(target.link, target.bank, value)) << "link " << target.link << ": " << errno;
        ASSERT_TRUE(GetPort(target.link, target.bank, &read)) << "link " << target.link << ": " << errno;
        ASSERT_EQ(read, value) << "link " << target.link;
        ++rounds_;
    }

    std::vector<Target> targets_;
    unsigned next_ = 1;
    int rounds_ = 0;
};

// Runs the abusers on threads of their own while the probe runs here.
void abuseWhileProbing(Probe& probe, std::vector<std::function<void()>> abusers) {
    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> threads;
    for (auto& abuser : abusers) {
        threads.emplace_back([&finished, abuser = std::move(abuser)] {
            abuser();
            ++finished;
        });
    }
    const auto deadline = Clock::now() + 120s;
    probe.runWhile([&] { return finished < threads.size() && Clock::now() < deadline; });
    for (std::thread& thread : threads) thread.join();
}

class BoardsimUnderAbuse : public ::testing::Test {
protected:
    static boardsim::SimulatorConfig config() {
        boardsim::SimulatorConfig config;
        config.boards = 3;
        return config;
    }

    // Afterwards every board still takes new clients.
    void TearDown() override {
        for (std::size_t board = 0; board < simulator.boardCount(); ++board) {
            std::uint16_t value = 0;
            EXPECT_TRUE(Connect(900, "127.0.0.1", simulator.port(board)));
            EXPECT_TRUE(GetPort(900, 0, &value)) << "board " << board << " no longer answers";
            Disconnect(900);
        }
    }

    std::uint16_t port(std::size_t board) const { return simulator.port(board); }

    boardsim::Simulator simulator{config()};
};

// Random bytes, cut at random, except that no frame starts with the register
// command: the probe's registers stay its own.
TEST_F(BoardsimUnderAbuse, RandomBytesAndHalfFramesLeaveEveryOtherConnectionServed) {
    Probe probe({{0, port(0), 1}, {1, port(0), 2}, {2, port(1), 1}});
    const auto randomBytes = [this](unsigned seed) {
        std::mt19937 random(seed);
        for (int connection = 0; connection < 20; ++connection) {
            const int socket = net::connectToLoopback(port(0));
            ASSERT_GE(socket, 0);
            std::vector<std::uint8_t> bytes(frameSize * 200);
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
            for (std::size_t frame = 0; frame < bytes.size(); frame += frameSize)
                if (bytes[frame] == 0xF0) bytes[frame] = 0xF2;
            for (std::size_t sent = 0; sent < bytes.size();) {
                const std::size_t piece = std::min<std::size_t>(1 + random() % 700, bytes.size() - sent);
                ASSERT_TRUE(net::sendAll(socket, bytes.data() + sent, piece));
                sent += piece;
                drain(socket);
            }
            if (connection % 2 == 0)
                resetAndClose(socket);
            else
                finishOrderly(socket);
        }
    };
    const auto halfFrames = [this] {
        const std::vector<std::uint8_t> half(frameSize - 1, 0xF0);
        for (int i = 0; i < 2000; ++i) {
            const int socket = net::connectToLoopback(port(0));
            ASSERT_GE(socket, 0);
            ASSERT_TRUE(sendSome(socket, half.data(), 1 + static_cast<std::size_t>(i) % half.size()));
            if (i % 3 == 0)
                resetAndClose(socket);
            else
                net::closeSocket(socket);
        }
    };
    abuseWhileProbing(probe, {[&] { randomBytes(1); }, [&] { randomBytes(2); }, halfFrames});
    // Those of the connections closed in order, at least, all reached the board.
    EXPECT_GE(simulator.counters(0).unknownFrames, 3000U);
}

TEST_F(BoardsimUnderAbuse, ConnectionsOpenedAndDroppedAtAHighRateAndManyLeftIdle) {
    Probe probe({{0, port(0), 1}, {1, port(1), 1}});
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) idle.push_back(net::connectToLoopback(port(1)));
    const auto churn = [this](bool reset) {
        for (std::size_t i = 0; i < 3000; ++i) {
            const int socket = net::connectToLoopback(port(i % 2));
            ASSERT_GE(socket, 0);
            if (reset)
                resetAndClose(socket);
            else
                net::closeSocket(socket);
        }
    };
    abuseWhileProbing(probe, {[&] { churn(true); }, [&] { churn(false); }});
    for (const int socket : idle) {
        EXPECT_GE(socket, 0);
        net::closeSocket(socket);
    }
    // Connections reset before boardsim took them from the backlog may never reach it.
    const auto accepted = [&] {
        return simulator.counters(0).connectionsAccepted + simulator.counters(1).connectionsAccepted;
    };
    const auto deadline = Clock::now() + 5s;
    while (accepted() < 3500 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(accepted(), 3500U);
}

// Sends the frames over and over without reading, as fast as boardsim takes
// them, until boardsim drops the connection (true) or two minutes have passed.
// receiveBuffer, when not 0, fixes the client's receive buffer: left to
// itself, the system takes in some megabytes of replies for a client that
// never reads before boardsim has to hold any.
bool sendUntilDropped(std::uint16_t port, const std::vector<std::uint8_t>& frames, int receiveBuffer) {
    const int socket = net::connectToLoopback(port, receiveBuffer);
    if (socket < 0) return false;
    bool dropped = false;
    for (const auto deadline = Clock::now() + 120s; !dropped && Clock::now() < deadline;) {
        pollfd writable{socket, POLLOUT, 0};
        if (::poll(&writable, 1, 10) <= 0) continue;
        dropped = !sendSome(socket, frames.data(), frames.size());
    }
    net::closeSocket(socket);
    return dropped;
}

// Register reads of a register that no probe uses: each reply is 3 bytes.
std::vector<std::uint8_t> smallReplyFrames(std::size_t count) {
    std::vector<std::uint8_t> frames(frameSize * count, 0);
    for (std::size_t at = 0; at < frames.size(); at += frameSize) {
        frames[at] = 0xF0;
        frames[at + 4] = 100;
    }
    return frames;
}

// Clients that never read, sending frames whose replies are 3 bytes: each
// reply once cost boardsim some 85 bytes of memory, so the 1 MiB cap on reply
// bytes let each such client take some 30 MiB (85 MiB with 1-byte replies),
// kept after it left. Now the cap holds what the replies really cost, every
// client is dropped at about 1 MiB, and boardsim holds nothing for them
// afterwards. (The system takes in some megabytes of replies first, on
// boardsim's side of each connection.)
TEST_F(BoardsimUnderAbuse, ClientsThatNeverReadSmallRepliesAreDroppedWithin1MiBEach) {
    constexpr std::size_t clients = 4;
    Probe probe({{0, port(0), 1}, {1, port(1), 1}});
    const std::size_t residentBefore = residentKilobytes();
    std::atomic<std::size_t> peakGrowth{0};
    std::atomic<std::size_t> dropped{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const std::size_t resident = residentKilobytes();
            if (resident > residentBefore && resident - residentBefore > peakGrowth)
                peakGrowth = resident - residentBefore;
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::vector<std::uint8_t> frames = smallReplyFrames(256);
    std::vector<std::function<void()>> abusers(clients, [&] {
        if (sendUntilDropped(port(2), frames, 65536)) ++dropped;
    });
    abuseWhileProbing(probe, std::move(abusers));
    sampling = false;
    sampler.join();
    EXPECT_EQ(dropped, clients) << "clients that never read were left connected";
    EXPECT_EQ(simulator.counters(2).connectionsDropped, clients);
    const auto deadline = Clock::now() + 5s;
    while (simulator.counters(2).queuedBytes > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(simulator.counters(2).queuedBytes, 0U) << "boardsim still holds replies of dropped connections";
#if !defined(__SANITIZE_ADDRESS__)  // whose allocator keeps freed memory aside, some 256 MiB of it
    EXPECT_LT(peakGrowth, clients * 2048 + 32 * 1024) << "kB: memory grew beyond the cap of every client";
#endif
}

// A client that sends register reads back to back on one thread and reads
// every reply on another. One write per reply fell behind the frames coming
// in, until the unsent replies passed the cap and the client was dropped
// (after some 24,000 frames); the replies that are due now go out together.
TEST_F(BoardsimUnderAbuse, AClientThatPipelinesItsFramesGetsEveryReply) {
    constexpr std::size_t framesPerSend = 64;
    constexpr std::size_t frames = framesPerSend * 20000;
    ASSERT_TRUE(Connect(0, "127.0.0.1", port(0)));
    ASSERT_TRUE(SetPort(0, 0, 0x4321));
    Disconnect(0);
    const int socket = net::connectToLoopback(port(0));
    ASSERT_GE(socket, 0);
    std::vector<std::uint8_t> reads(frameSize * framesPerSend, 0);
    for (std::size_t at = 0; at < reads.size(); at += frameSize) {
        reads[at] = 0xF0;
        reads[at + 4] = 2;  // the port register of bank 0
    }
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < frames; sent += framesPerSend)
            if (!net::sendAll(socket, reads.data(), reads.size())) return;
    });
    std::vector<std::uint8_t> replies;
    replies.reserve(frames * 3);
    std::uint8_t buffer[65536];
    while (replies.size() < frames * 3) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 10'000) <= 0) break;
        const long n = net::receiveSome(socket, buffer, sizeof buffer);
        if (n <= 0) break;
        replies.insert(replies.end(), buffer, buffer + n);
    }
    ::shutdown(socket, SHUT_RDWR);
    sender.join();
    net::closeSocket(socket);
    EXPECT_EQ(simulator.counters(0).connectionsDropped, 0U);
    ASSERT_EQ(replies.size(), frames * 3) << "replies to " << replies.size() / 3 << " of " << frames << " frames";
    for (std::size_t at = 0; at < replies.size(); at += 3) {
        ASSERT_EQ(replies[at], 0xF0) << "reply " << at / 3;
        ASSERT_EQ(replies[at + 1] | replies[at + 2] << 8, 0x4321) << "reply " << at / 3;
    }
}

// Board 2 pads every reply to 16 KiB and the client never reads: boardsim
// keeps at most its cap of unsent replies (1 MiB) for the connection, then
// drops it, instead of queueing the 320 MB the frames ask for.
TEST_F(BoardsimUnderAbuse, AClientThatNeverReadsIsDroppedAndMemoryStaysBounded) {
    simulator.setFaults(2, {.oversizeReply = 16384});
    Probe probe({{0, port(0), 1}, {1, port(1), 1}});
    const std::size_t residentBefore = residentKilobytes();
    std::atomic<bool> refused{false};
    const auto neverReads = [&] {
        const int socket = net::connectToLoopback(port(2));
        ASSERT_GE(socket, 0);
        const std::vector<std::uint8_t> frames(frameSize * 64, 0x42);
        const auto deadline = Clock::now() + 60s;
        std::size_t sent = 0;
        while (sent < frameSize * 20000 && Clock::now() < deadline) {
            const long n = net::sendWithoutWaiting(socket, frames.data(), frames.size());
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0) {
                refused = true;  // dropped
                break;
            } else {
                pollfd writable{socket, POLLOUT, 0};
                ::poll(&writable, 1, 10);
            }
        }
        net::closeSocket(socket);
    };
    abuseWhileProbing(probe, {neverReads});
    // Each frame answered queues 16 KiB: the cap holds 64 of them, the
    // sockets' buffers some hundreds more.
    EXPECT_GE(simulator.counters(2).connectionsDropped, 1U);
    EXPECT_LT(simulator.counters(2).framesReceived, 2000U) << "the board kept taking frames it could not answer";
    EXPECT_TRUE(refused) << "the client was never dropped";
    EXPECT_LT(residentKilobytes(), residentBefore + 128 * 1024) << "memory grew with the unsent replies";
    simulator.setFaults(2, {});  // replies beyond the library's buffer fail its commands
}

}  // namespace
}  // namespace robustness

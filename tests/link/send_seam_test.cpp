// What the library does when a send is interrupted by a signal or cut short,
// and whether it pauses: this program replaces the C library's send and
// clock_nanosleep with versions that follow the test's plan. The library's
// calls bind to them, as they bind to the benchmarks' counting versions.
// Only the test's own thread follows a plan; every other call, the fake
// board's included, goes straight to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "board_fixture.h"

namespace {

using RealSend = ssize_t (*)(int, const void*, std::size_t, int);
using PlannedSend = std::function<ssize_t(RealSend, int, const void*, std::size_t, int)>;

thread_local std::deque<PlannedSend> plannedSends;
// Told of every send of this thread that no plan took, after it.
thread_local std::function<void(RealSend, int, ssize_t)> afterSend;
thread_local int pausesTaken = 0;

template <typename Function>
Function realFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t send(int socket, const void* bytes, std::size_t count, int flags) {
    static const RealSend realSend = realFunction<RealSend>("send");
    if (plannedSends.empty()) {
        const ssize_t sent = realSend(socket, bytes, count, flags);
        if (afterSend) afterSend(realSend, socket, sent);
        return sent;
    }
    const PlannedSend planned = std::move(plannedSends.front());
    plannedSends.pop_front();
    return planned(realSend, socket, bytes, count, flags);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    using RealSleep = int (*)(clockid_t, int, const timespec*, timespec*);
    static const RealSleep realSleep = realFunction<RealSleep>("clock_nanosleep");
    ++pausesTaken;
    return realSleep(clock, flags, request, remaining);
}

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ssize_t failWith(int cause) {
    errno = cause;
    return -1;
}

const PlannedSend interrupted = [](RealSend, int, const void*, std::size_t, int) { return failWith(EINTR); };
const PlannedSend resetByPeer = [](RealSend, int, const void*, std::size_t, int) { return failWith(ECONNRESET); };
const PlannedSend first100Bytes = [](RealSend real, int socket, const void* bytes, std::size_t, int flags) {
    return real(socket, bytes, 100, flags);
};

class SendSeam : public BoardTest {
protected:
    void TearDown() override {
        plannedSends.clear();
        BoardTest::TearDown();
    }

    // Leaves bytes of all values in the frame's first 73, so that a frame
    // sent in the wrong order or partly twice cannot pass for a whole one.
    void SetUp() override {
        BoardTest::SetUp();
        Bytes data(64);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
        ASSERT_TRUE(I2C_Write(link, 0x50, 0x10, data.data(), 64, 0xA5, 0x5A));
        readFrame_ = lastFrame();
        readFrame_[0] = 0xF0;
        readFrame_[4] = 39;
        readFrame_[5] = 0;
    }

    bool read(std::uint16_t& value) { return AccessBoardRegister(link, 0, 0, 39, &value); }

    // The frames that reached the board since mark are one read of register 39, whole.
    void expectOneWholeReadSince(std::size_t mark) {
        const std::vector<ReceivedFrame> frames = board.frames();
        ASSERT_EQ(frames.size(), mark + 1);
        EXPECT_EQ(frames[mark].bytes, readFrame_);
    }

    CommandFrame readFrame_{};
};

TEST_F(SendSeam, ASendInterruptedOrCutShortIsMadeAgainUntilTheWholeFrameIsOut) {
    board.setRegister(39, 0x1234);
    const std::vector<std::pair<const char*, std::deque<PlannedSend>>> table{
        {"interrupted", {interrupted}},
        {"cut short", {first100Bytes}},
        {"interrupted, cut short, interrupted", {interrupted, first100Bytes, interrupted}},
    };
    for (const auto& [name, plan] : table) {
        SCOPED_TRACE(name);
        const std::size_t mark = board.frameCount();
        plannedSends = plan;
        std::uint16_t value = 0;
        EXPECT_TRUE(read(value));
        EXPECT_TRUE(plannedSends.empty());
        EXPECT_EQ(value, 0x1234);
        expectOneWholeReadSince(mark);
        EXPECT_EQ(board.frames().back().connection, 0);
    }
}

TEST_F(SendSeam, ASendCutShortThatThenFailsFailsTheCommand) {
    board.setRegister(39, 0x1234);
    plannedSends = {first100Bytes, resetByPeer};
    std::uint16_t value = 0;
    clearCause();
    EXPECT_FALSE(read(value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ(board.frameCount(), 1U) << "a part of a frame is not a frame";
    EXPECT_TRUE(read(value)) << "the next command reconnects";
    EXPECT_EQ(value, 0x1234);
    expectOneWholeReadSince(1);
    EXPECT_EQ(board.frames().back().connection, 1);
}

// A frame that does not fit at once waits for room within the send bound,
// however often signals interrupt the wait: every send made again after a
// signal waits only for what is left. The plan has a send that would have to
// wait interrupted after half a second, 40 times in a row; the library must
// give up after 3 s, long before the plan runs out.
TEST_F(SendSeam, SignalsDoNotStretchTheSendBound) {
    const PlannedSend bufferFull = [](RealSend, int, const void*, std::size_t, int flags) {
        if ((flags & MSG_DONTWAIT) != 0) return failWith(EAGAIN);
        std::this_thread::sleep_for(500ms);
        return failWith(EINTR);
    };
    plannedSends.assign(40, bufferFull);
    std::uint16_t value = 0;
    expectTimedOutWithinTheBound([&] { return read(value); });
    EXPECT_FALSE(plannedSends.empty());
    EXPECT_EQ(board.frameCount(), 1U) << "only the set-up's frame";
}

// A board that stops reading (its receive buffer is full and it takes no
// more) but still answers every frame the library's send has handed to the
// system: the frames pile up in the library's send buffer until one cannot
// go out, which must fail after the send bound (the link's reply bound, not
// its connect bound), and the link then loses step.
TEST(SendBound, ABoardThatStopsReadingFailsTheSendAfterTheSendBound) {
    constexpr std::uint16_t link = 13;
    struct Bounds {
        std::uint32_t connectMs, replyMs;
    };
    for (const Bounds bounds : {Bounds{200, 1500}, Bounds{2000, 300}}) {
        SCOPED_TRACE(std::to_string(bounds.connectMs) + " ms to connect, " + std::to_string(bounds.replyMs) +
                     " ms for the reply");
        std::uint16_t port = 0;
        const net::Socket listener = net::listenOnLoopback(port, 4);
        const int small = 4096;  // the board's receive buffer, taken over by the connection it accepts
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(boardlink_set_time_limits(link, bounds.connectMs, bounds.replyMs));
        ASSERT_TRUE(Connect(link, "127.0.0.1", port));
        const net::Socket board = net::acceptConnection(listener);
        ASSERT_NE(board, net::noSocket);
        // One reply per whole frame that the library's sends have handed over.
        std::size_t handedOver = 0;
        afterSend = [board, &handedOver](RealSend real, int socket, ssize_t sent) {
            if (socket == board || sent <= 0) return;
            for (handedOver += static_cast<std::size_t>(sent); handedOver >= 256; handedOver -= 256) {
                const std::uint8_t reply[] = {0xF0, 0x34, 0x12};
                real(board, reply, sizeof reply, MSG_NOSIGNAL);
            }
        };
        // Should the send never give up, the board resets the connection after 15 s.
        std::promise<void> finished;
        std::atomic<bool> resetByWatchdog{false};
        std::thread watchdog([board, &resetByWatchdog, done = finished.get_future()] {
            if (done.wait_for(15s) != std::future_status::timeout) return;
            net::resetOnClose(board);
            net::closeSocket(board);
            resetByWatchdog = true;
        });
        bool succeeded = true;
        int reads = 0;
        Clock::duration lastCall{};
        while (succeeded) {
            std::uint16_t value = 0;
            const auto start = Clock::now();
            clearCause();
            succeeded = AccessBoardRegister(link, 0, 0, 1, &value) && value == 0x1234;
            lastCall = Clock::now() - start;
            ++reads;
        }
        afterSend = nullptr;
        const int cause = lastCause();
        finished.set_value();
        watchdog.join();
        EXPECT_FALSE(succeeded) << reads << " frames went out although the board took none";
        EXPECT_EQ(cause, ETIMEDOUT);
        EXPECT_GE(lastCall, std::chrono::milliseconds(bounds.replyMs - 10));
        EXPECT_LT(lastCall, std::chrono::milliseconds(bounds.replyMs * 3));
        if (!resetByWatchdog) {
            net::resetOnClose(board);
            net::closeSocket(board);
        }
        EXPECT_TRUE(Disconnect(link));
        net::closeSocket(listener);
    }
    boardlink_set_time_limits(link, 0, 0);
}

TEST_F(SendSeam, ARefusedLinkNumberTakesNoPause) {
    const Bytes data(192, 0x5A);
    pausesTaken = 0;
    clearCause();
    EXPECT_FALSE(I2C_Write(1024, 0x50, 0, data.data(), 192, 1, 1));
    EXPECT_EQ(lastCause(), EINVAL);
    EXPECT_EQ(pausesTaken, 0);
    EXPECT_TRUE(I2C_Write(link, 0x50, 0, data.data(), 192, 1, 1));
    EXPECT_EQ(pausesTaken, 3) << "one pause after each full packet";
}

}  // namespace
}  // namespace boardtest

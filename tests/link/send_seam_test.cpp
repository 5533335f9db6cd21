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

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "board_fixture.h"

namespace {

using RealSend = ssize_t (*)(int, const void*, std::size_t, int);
using PlannedSend = std::function<ssize_t(RealSend, int, const void*, std::size_t, int)>;

thread_local std::deque<PlannedSend> plannedSends;
thread_local int pausesTaken = 0;

template <typename Function>
Function realFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t send(int socket, const void* bytes, std::size_t count, int flags) {
    static const RealSend realSend = realFunction<RealSend>("send");
    if (plannedSends.empty()) return realSend(socket, bytes, count, flags);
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

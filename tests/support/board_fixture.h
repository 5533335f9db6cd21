// A fake board with one link connected to it, and the checks most tests share.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "boardlink.h"
#include "fake_board.h"
#if !defined(_WIN32)
#  include "signal_storm.h"
#endif

namespace boardtest {

// The cause that the library left after a false result: errno on POSIX;
// on Windows WSAGetLastError(), whose codes are named as errno's with a WSA
// prefix and are told here under errno's names, so that one test serves both.
int lastCause();
void clearCause();

// Expects the call to fail with ETIMEDOUT after its 3 s bound, and under
// 10 s: room for a busy machine, but no room for a bound ten times too long
// or for one that starts again after every signal. Where the platform has
// signals that interrupt a wait, they come every 100 ms throughout.
template <typename Call>
void expectTimedOutWithinTheBound(Call call) {
    using namespace std::chrono_literals;
#if !defined(_WIN32)
    const SignalStorm signals(100ms, 12s);
#endif
    const auto start = std::chrono::steady_clock::now();
    clearCause();
    EXPECT_FALSE(call());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 10s);
#if !defined(_WIN32)
    EXPECT_GT(signals.taken(), 0);
#endif
}

class BoardTest : public ::testing::Test {
protected:
    static constexpr std::uint16_t link = 7;

    void SetUp() override { ASSERT_TRUE(Connect(link, "127.0.0.1", board.port())); }
    void TearDown() override { Disconnect(link); }

    // The frames the board received after the first `mark` ones.
    std::vector<CommandFrame> framesSince(std::size_t mark) const {
        std::vector<CommandFrame> result;
        const std::vector<ReceivedFrame> all = board.frames();
        for (std::size_t i = mark; i < all.size(); ++i) result.push_back(all[i].bytes);
        return result;
    }

    CommandFrame lastFrame() const { return board.frames().back().bytes; }

    // A read on the link goes out after anything the call before it sent,
    // so if it is the only new frame, that call sent nothing.
    void expectNothingSentSince(std::size_t mark) {
        std::uint16_t value = 0;
        ASSERT_TRUE(AccessBoardRegister(link, 0, 0, 0x7FF, &value));
        EXPECT_EQ(board.frameCount(), mark + 1) << "the call sent a frame";
    }

    FakeBoard board;
};

}  // namespace boardtest

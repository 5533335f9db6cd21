// A fake board with one link connected to it, and the checks most tests share.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>

#include "boardlink.h"
#include "fake_board.h"

namespace boardtest {

// The cause that the library left after a false result: errno on POSIX;
// on Windows WSAGetLastError(), whose codes are named as errno's with a WSA
// prefix and are told here under errno's names, so that one test serves both.
int lastCause();
void clearCause();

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

// The shared request frame: every byte that a command does not write goes
// out as the commands before it left it.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace boardtest {
namespace {

using CommandFrameCarryOver = BoardTest;

TEST_F(CommandFrameCarryOver, ARegisterReadSendsTheValueOfTheWriteBeforeIt) {
    std::uint16_t value = 0xA55A;
    ASSERT_TRUE(AccessBoardRegister(link, 1, 0, 2, &value));
    ASSERT_TRUE(AccessBoardRegister(link, 0, 0, 3, &value));
    const CommandFrame read = lastFrame();
    EXPECT_EQ(read[4], 3);
    EXPECT_EQ(read[5], 0x00);
    EXPECT_EQ(read[6], 0x5A);
    EXPECT_EQ(read[7], 0xA5);
}

TEST_F(CommandFrameCarryOver, EveryFrameIsTheWholeSharedFrameAcrossLinks) {
    FakeBoard other;
    ASSERT_TRUE(Connect(8, "127.0.0.1", other.port()));
    std::uint16_t value = 0x1234;
    ASSERT_TRUE(AccessBoardRegister(8, 1, 0, 5, &value));
    ASSERT_TRUE(AccessBoardRegister(link, 0, 0, 6, &value));
    const CommandFrame onOther = other.frames().back().bytes;
    const CommandFrame onThis = lastFrame();
    EXPECT_EQ(onThis[6], onOther[6]) << "the write's value on link 8 goes out on link 7's read";
    EXPECT_EQ(onThis[7], onOther[7]);
    Disconnect(8);
}

}  // namespace
}  // namespace boardtest

// The first command of a process: this suite holds one test so that it runs
// with the library exactly as it is at load.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace boardtest {
namespace {

TEST(FreshLibrary, TheFirstCommandSendsZeroInEveryByteItDoesNotWrite) {
    FakeBoard board;
    board.script(Answer{{{0xF0}}, {}, {}, Answer::Then::close});
    ASSERT_TRUE(Connect(0, "127.0.0.1", board.port()));
    std::uint16_t value = 0xFFFF;
    EXPECT_FALSE(AccessBoardRegister(0, 0, 0, 39, &value)) << "the reply was cut short";
    EXPECT_EQ(value, 0) << "reply bytes that never came are zero at load";

    CommandFrame expected{};
    expected[0] = 0xF0;
    expected[4] = 0x27;
    EXPECT_EQ(board.frames().at(0).bytes, expected);
    Disconnect(0);
}

}  // namespace
}  // namespace boardtest

// Raw register access: the address word, the value bytes, and what a read
// hands back when the board's reply does not come.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;

// Checks AccessBoardRegister, which builds one frame from a write flag, a bank, a register number
// and a value. The table-driven test compares the address word in bytes 4 and 5 of the frame; the
// others follow the value, out in bytes 6 and 7 on a write and back from reply bytes 1 and 2 on a
// read. Each test works on the fixture's link and looks at the last frame, the board's registers
// or the cause left by a failure.
struct AddressCase {
    std::uint16_t writeFlag;
    std::uint16_t bank;
    std::uint16_t registerNumber;
    std::uint8_t byte4;
    std::uint8_t byte5;
};

class RegisterAddressWord : public BoardTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(RegisterAddressWord, GoesOutInBytesFourAndFive) {
    const AddressCase& c = GetParam();
    std::uint16_t value = 0;
    ASSERT_TRUE(AccessBoardRegister(link, c.writeFlag, c.bank, c.registerNumber, &value));
    const CommandFrame frame = lastFrame();
    EXPECT_EQ(frame[0], 0xF0);
    EXPECT_EQ(frame[4], c.byte4);
    EXPECT_EQ(frame[5], c.byte5);
}

// Bank 3, register 53 with the write flag makes 0x8000 + 0x1800 + 0x35 = 0x9835, sent as 35 98.
// The register number is not cut to 11 bits, so 2048 spills into the bank field.
INSTANTIATE_TEST_SUITE_P(Table, RegisterAddressWord,
                         ::testing::Values(AddressCase{0, 0, 39, 0x27, 0x00},        // VCC
                                           AddressCase{1, 3, 53, 0x35, 0x98},        // bank 3, write bit
                                           AddressCase{0, 16, 39, 0x27, 0x00},       // bank 16 is bank 0
                                           AddressCase{1, 17, 53, 0x35, 0x88},       // bank 17 is bank 1
                                           AddressCase{0, 32, 39, 0x27, 0x00},       // bank 32 is bank 0
                                           AddressCase{0, 15, 0x7FF, 0xFF, 0x7F},    // highest of all
                                           AddressCase{0, 0, 2048, 0x00, 0x08},      // register 0 of bank 1
                                           AddressCase{0, 0, 0x8001, 0x01, 0x00},    // bit 15 cleared on a read
                                           AddressCase{2, 0, 0x0001, 0x01, 0x80},    // any flag but 0 writes
                                           AddressCase{1, 0xFFFF, 0, 0x00, 0xF8}));  // wide bank cut to 4 bits

using RegisterAccess = BoardTest;

TEST_F(RegisterAccess, AWriteSendsTheValueLowByteFirst) {
    std::uint16_t value = 330;
    ASSERT_TRUE(AccessBoardRegister(link, 1, 3, 53, &value));
    const CommandFrame frame = lastFrame();
    EXPECT_EQ(frame[6], 0x4A);
    EXPECT_EQ(frame[7], 0x01);
    // The board files the value under the address word without its write bit: 3 << 11 plus 53 is
    // 0x1835.
    EXPECT_EQ(board.registerValue(0x1835), 330);
}

TEST_F(RegisterAccess, AReadTakesItsValueFromReplyBytesOneAndTwo) {
    // Bytes 0 and 3 hold values that must play no part: neither an unexpected first byte nor a
    // surplus fourth one makes the read fail.
    board.script(Answer::bytes({0x99, 0x34, 0x12, 0x77}));
    std::uint16_t value = 0;
    EXPECT_TRUE(AccessBoardRegister(link, 0, 0, 39, &value));
    EXPECT_EQ(value, 0x1234);
}

TEST_F(RegisterAccess, AFailedReadStillHandsBackThePreviousReply) {
    board.setRegister(39, 0xCAFE);
    std::uint16_t value = 0;
    ASSERT_TRUE(AccessBoardRegister(link, 0, 0, 39, &value));
    board.script(Answer::silence());
    // Reset so that 0xCAFE, the content of register 39, can only come from the failed read of
    // register 40.
    value = 0;
    EXPECT_FALSE(AccessBoardRegister(link, 0, 0, 40, &value));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_EQ(value, 0xCAFE);
}

// The pointer is the source on a write and the destination on a read, so both directions are
// tried.
TEST_F(RegisterAccess, ANullValueIsRefusedAndNothingIsSent) {
    for (const std::uint16_t writeFlag : {std::uint16_t{0}, std::uint16_t{1}}) {
        const std::size_t mark = board.frameCount();
        clearCause();
        EXPECT_FALSE(AccessBoardRegister(link, writeFlag, 0, 2, nullptr));
        EXPECT_EQ(lastCause(), EINVAL);
        expectNothingSentSince(mark);
    }
}

}  // namespace
}  // namespace boardtest

// The named register functions: which registers they touch, in which order,
// with which values, and how two accesses make one result.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "board_fixture.h"

namespace boardtest {
namespace {

// Calls the named register functions on a link to the fixture's board and judges them by the
// command frames the board received. A test marks the frame count, makes its calls, and compares
// the frames after the mark, either as register and value pairs or byte by byte. Read tests first
// set a register or script the board's answers, which are used up in the order they were scripted,
// one per frame. The address word checked throughout has the write flag in bit 15, the bank in
// bits 11 to 14 and the register number in the low 11 bits.
constexpr std::uint16_t writeBit = 0x8000;

struct RegisterWrite {
    std::uint16_t registerNumber;
    std::uint16_t value;
    bool operator==(const RegisterWrite&) const = default;
};

// GoogleTest prints a failed comparison through this operator, so a mismatch reads as register and
// value instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const RegisterWrite& w) {
    return out << "reg " << w.registerNumber << " = " << w.value;
}

// Keeps the frames that start with 0xF0 and have bit 15 set in their address word, in the order
// sent. The mask 0x7FF drops the bank as well as the write bit, so word 0x8035 gives register 53
// and a wrong bank would not show here.
std::vector<RegisterWrite> writesIn(const std::vector<CommandFrame>& frames) {
    std::vector<RegisterWrite> writes;
    for (const CommandFrame& frame : frames) {
        const std::uint16_t word = addressWordOf(frame);
        if (frame[0] == 0xF0 && (word & writeBit) != 0)
            writes.push_back({std::uint16_t(word & 0x7FF), valueWordOf(frame)});
    }
    return writes;
}

class NamedRegisters : public BoardTest {
protected:
    // The mark is taken before the call, so frames sent earlier in the test are left out. A wrong
    // result is recorded without ending the test, and the writes are still returned for
    // comparison.
    std::vector<RegisterWrite> writesDuring(const std::function<bool()>& call, bool expected = true) {
        const std::size_t mark = board.frameCount();
        EXPECT_EQ(call(), expected);
        return writesIn(framesSince(mark));
    }
};

// A selection outside 0 to 2 is not refused: the call succeeds and a write of 0 goes out.
TEST_F(NamedRegisters, SetPowerWritesTheSelectedSupplyOrZero) {
    const std::pair<std::uint16_t, std::uint16_t> table[] = {{0, 315}, {1, 330}, {2, 345}, {3, 0}, {0xFFFF, 0}};
    for (const auto& [selection, supply] : table) {
        SCOPED_TRACE(selection);
        EXPECT_EQ(writesDuring([&] { return SetPower(link, 0, selection); }),
                  (std::vector<RegisterWrite>{{53, supply}}));
    }
}

// The fraction is cut towards zero without rounding or scaling: 329.99 is written as 329, 3.3 as
// 3, and -0.5 as 0, although it is below zero.
TEST_F(NamedRegisters, SetModuleVccTruncatesValuesInRange) {
    const std::pair<float, std::uint16_t> table[] = {{329.99F, 329}, {3.3F, 3},         {-0.5F, 0},
                                                     {0.0F, 0},      {65535.9F, 65535}, {330.0F, 330}};
    for (const auto& [voltage, written] : table) {
        SCOPED_TRACE(voltage);
        EXPECT_EQ(writesDuring([&] { return Set_Module_VCC(link, 0, voltage); }),
                  (std::vector<RegisterWrite>{{53, written}}));
    }
}

// -1 and 65536 are the nearest whole numbers outside 16 bits. NaN compares false with every bound,
// so a check made only of "too small or too large" would let it through, and converting such a
// float to an integer is undefined in C++.
TEST_F(NamedRegisters, SetModuleVccRefusesValuesOutsideTheRegister) {
    const float table[] = {-1.0F,
                           -3.7F,
                           65536.0F,
                           1e10F,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    for (const float voltage : table) {
        SCOPED_TRACE(voltage);
        const std::size_t mark = board.frameCount();
        // Cleared first, so that the EINVAL found below can only come from this call.
        clearCause();
        EXPECT_FALSE(Set_Module_VCC(link, 0, voltage));
        EXPECT_EQ(lastCause(), EINVAL);
        expectNothingSentSince(mark);
    }
}

TEST_F(NamedRegisters, SingleWritesGoToTheirRegisterInTheCallersBank) {
    const std::size_t mark = board.frameCount();
    EXPECT_TRUE(SetPort(link, 16 + 2, 0xBEEF));
    EXPECT_TRUE(Set_VCC_noise_amplitude(link, 5, 1234));
    const std::vector<CommandFrame> frames = framesSince(mark);
    ASSERT_EQ(frames.size(), 2U);
    // Bank argument 18 is cut to its low four bits, which gives bank 2 and the word 0x9002.
    EXPECT_EQ(addressWordOf(frames[0]), writeBit | (2 << 11) | 2);
    EXPECT_EQ(valueWordOf(frames[0]), 0xBEEF);
    EXPECT_EQ(addressWordOf(frames[1]), writeBit | (5 << 11) | 57);
    EXPECT_EQ(valueWordOf(frames[1]), 1234);
}

// The number is split over two 16-bit registers, 58 for the high half and 59 for the low. 65536
// gives 1 and 0, 65535 gives 0 and 65535; comparing vectors also checks the order.
TEST_F(NamedRegisters, NoiseFrequencyWritesItsHighWordThenItsLowWord) {
    const std::pair<std::uint32_t, std::vector<RegisterWrite>> table[] = {
        {65536, {{58, 1}, {59, 0}}},
        {65535, {{58, 0}, {59, 65535}}},
        {0x12345678, {{58, 0x1234}, {59, 0x5678}}},
    };
    for (const auto& [frequency, writes] : table) {
        SCOPED_TRACE(frequency);
        EXPECT_EQ(writesDuring([&] { return Set_VCC_noise_frequency(link, 0, frequency); }), writes);
    }
}

TEST_F(NamedRegisters, NoiseFrequencyFailsWhenOnlyTheFirstWriteFailed) {
    // Only the first frame meets silence. The second write is answered as usual, so the false
    // result comes from the first write alone.
    board.script(Answer::silence());
    const auto writes = writesDuring([&] { return Set_VCC_noise_frequency(link, 0, 0x00020003); }, false);
    EXPECT_EQ(lastCause(), ETIMEDOUT) << "the cause of the first failure is kept";
    EXPECT_EQ(writes, (std::vector<RegisterWrite>{{58, 2}, {59, 3}})) << "the second write still goes out";
}

// The two writes are made to fail in different ways, so the cause that remains tells which failure
// was kept.
TEST_F(NamedRegisters, NoiseFrequencyKeepsTheFirstCauseWhenBothWritesFail) {
    board.script(Answer::bytes(Bytes(1024, 0x11)));  // fills the reply buffer
    board.script(Answer::close());
    clearCause();
    EXPECT_FALSE(Set_VCC_noise_frequency(link, 0, 0x00020003));
    EXPECT_EQ(lastCause(), EMSGSIZE) << "the first write's cause, not the second's ECONNRESET";
}

TEST_F(NamedRegisters, GetPortReadsRegisterTwo) {
    board.setRegister((4 << 11) | 2, 0x0A0B);
    std::uint16_t port = 0;
    EXPECT_TRUE(GetPort(link, 4, &port));
    EXPECT_EQ(port, 0x0A0B);
    EXPECT_EQ(addressWordOf(lastFrame()), (4 << 11) | 2);
}

// One row for each function that reads a register into a double, with the divisor that turns the
// raw number into the reading. With 256 the low byte is the fraction: raw 848 reads as 3.3125.
struct Monitor {
    const char* name;
    bool (*read)(std::uint16_t, std::uint8_t, double*);
    std::uint16_t registerNumber;
    double divisor;
};

const Monitor monitors[] = {
    {"GetCurrent_sens", GetCurrent_sens, 36, 1},
    {"GetCurrent_sens_VCC1", GetCurrent_sens_VCC1, 65, 1},
    {"GetCurrent_sens_VCCTX", GetCurrent_sens_VCCTX, 37, 1},
    {"GetCurrent_sens_VCCRX", GetCurrent_sens_VCCRX, 38, 1},
    {"Get_VCC", Get_VCC, 39, 256},
    {"Get_VCC1", Get_VCC1, 64, 256},
    {"Get_VCCTX", Get_VCCTX, 40, 256},
    {"Get_VCCRX", Get_VCCRX, 41, 256},
    {"Get_temperature", Get_temperature, 16, 1},
};

// Taken as signed, 0xFFFE and 0xFFFF would come out as -2 and -1. Dividing by 1 or 256 is exact in
// a double, so plain equality is enough.
TEST_F(NamedRegisters, MonitorsReadTheirRegisterAsAnUnsignedNumber) {
    for (const Monitor& monitor : monitors) {
        for (const std::uint16_t raw :
             {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{848}, std::uint16_t{0xFFFE}, std::uint16_t{0xFFFF}}) {
            SCOPED_TRACE(std::string(monitor.name) + " " + std::to_string(raw));
            board.setRegister(static_cast<std::uint16_t>((3 << 11) | monitor.registerNumber), raw);
            double reading = -1;
            EXPECT_TRUE(monitor.read(link, 16 + 3, &reading));
            EXPECT_EQ(addressWordOf(lastFrame()), (3 << 11) | monitor.registerNumber);
            EXPECT_EQ(reading, raw / monitor.divisor);
        }
    }
}

TEST_F(NamedRegisters, AFailedMonitorReadStillHandsBackThePreviousReply) {
    board.script(Answer::bytes({0xF0, 0x50, 0x03}));
    double reading = 0;
    ASSERT_TRUE(Get_VCC(link, 0, &reading));
    EXPECT_EQ(reading, 3.3125);
    board.script(Answer::close());
    // Zeroed so that the 3.3125 below must have been stored by the failing call, from the reply
    // bytes 0x50 and 0x03 that the earlier read left behind.
    reading = 0;
    EXPECT_FALSE(Get_VCC1(link, 0, &reading));
    EXPECT_EQ(reading, 3.3125);
}

// EEPROM_Read must check its pointer before its first step, or the address write would already
// have gone out.
TEST_F(NamedRegisters, NullDestinationsAreRefusedAndNothingIsSent) {
    const std::function<bool()> calls[] = {
        [&] { return GetPort(link, 0, nullptr); },
        [&] { return EEPROM_Read(link, 0, 1, nullptr); },
        [&] { return Get_VCC(link, 0, nullptr); },
        [&] { return Get_temperature(link, 0, nullptr); },
    };
    for (const auto& call : calls) {
        const std::size_t mark = board.frameCount();
        clearCause();
        EXPECT_FALSE(call());
        EXPECT_EQ(lastCause(), EINVAL);
        expectNothingSentSince(mark);
    }
    for (const Monitor& monitor : monitors) EXPECT_FALSE(monitor.read(link, 0, nullptr)) << monitor.name;
}

TEST_F(NamedRegisters, EepromWriteSendsTheAddressThenTheByte) {
    const std::size_t mark = board.frameCount();
    EXPECT_TRUE(EEPROM_Write(link, 0, 0x0123, 0xAB));
    const std::vector<CommandFrame> frames = framesSince(mark);
    ASSERT_EQ(frames.size(), 2U);
    // Register 10 takes the EEPROM address and register 11 the data byte. Words travel low byte
    // first, so 0x800A goes out as 0A 80 and 0x0123 as 23 01.
    EXPECT_EQ((Bytes{frames[0].begin() + 4, frames[0].begin() + 8}), (Bytes{0x0A, 0x80, 0x23, 0x01}));
    EXPECT_EQ((Bytes{frames[1].begin() + 4, frames[1].begin() + 8}), (Bytes{0x0B, 0x80, 0xAB, 0x00}));
}

TEST_F(NamedRegisters, EepromReadSendsTheAddressThenReadsTheLowByte) {
    board.script(Answer::bytes({0xF0}));
    // Answers the second frame, the read of register 11. Its high byte 0xFF must not reach the
    // caller.
    board.script(Answer::bytes({0xF0, 0x5A, 0xFF}));
    const std::size_t mark = board.frameCount();
    std::uint8_t byte = 0;
    EXPECT_TRUE(EEPROM_Read(link, 0, 0x0123, &byte));
    EXPECT_EQ(byte, 0x5A);
    const std::vector<CommandFrame> frames = framesSince(mark);
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ((Bytes{frames[0].begin() + 4, frames[0].begin() + 8}), (Bytes{0x0A, 0x80, 0x23, 0x01}));
    EXPECT_EQ((Bytes{frames[1].begin() + 4, frames[1].begin() + 6}), (Bytes{0x0B, 0x00}));
}

TEST_F(NamedRegisters, EepromAccessStopsWhenTheAddressWriteFails) {
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read" : "write");
        // Scripted anew in each round, since one answer serves one frame.
        board.script(Answer::silence());
        const std::size_t mark = board.frameCount();
        std::uint8_t byte = 0x77;
        clearCause();
        EXPECT_FALSE(reading ? EEPROM_Read(link, 0, 0x10, &byte) : EEPROM_Write(link, 0, 0x10, 0x55));
        EXPECT_EQ(lastCause(), ETIMEDOUT);
        EXPECT_EQ(byte, 0x77) << "the caller's byte is left untouched";
        EXPECT_EQ(board.frameCount(), mark + 1) << "only the address write went out";
        expectNothingSentSince(mark + 1);
    }
}

// Here the address write succeeds and its reply leaves 0x66 in the buffer. The read that follows
// fails, yet the caller's byte is overwritten, unlike when the address write itself fails.
TEST_F(NamedRegisters, AFailedEepromReadStillHandsBackTheReplyBuffersByte) {
    board.script(Answer::bytes({0xF0, 0x66, 0x00}));
    board.script(Answer::close());
    std::uint8_t byte = 0;
    EXPECT_FALSE(EEPROM_Read(link, 0, 0x10, &byte));
    EXPECT_EQ(byte, 0x66);
}

}  // namespace
}  // namespace boardtest

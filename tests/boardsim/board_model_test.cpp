// The board model alone: frames in, replies out.
#include "boardsim/board_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "boardsim/frame_description.h"

namespace boardsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a register command with both words low byte first: the address word in bytes 4 and 5, the
// value in bytes 6 and 7. The empty braces zero the other bytes, so a read carries value 0.
// Address 0x0800, for example, goes out as 00 08.
CommandFrame registerFrame(std::uint16_t address, std::uint16_t value = 0) {
    CommandFrame frame{};
    frame[0] = commandByte::registerAccess;
    frame[4] = static_cast<std::uint8_t>(address & 0xFF);
    frame[5] = static_cast<std::uint8_t>(address >> 8);
    frame[6] = static_cast<std::uint8_t>(value & 0xFF);
    frame[7] = static_cast<std::uint8_t>(value >> 8);
    return frame;
}

// The register number takes bits 0 to 10 of the address word and the bank starts at bit 11, so
// bank 3 register 53 becomes 0x1800 | 0x35 = 0x1835. Keep numbers at or below 2047 and banks at or
// below 15: a larger number spills into the bank bits, and bank 16 would set bit 15, which marks a
// write.
CommandFrame readReg(unsigned bank, unsigned number) {
    return registerFrame(static_cast<std::uint16_t>(number | bank << 11));
}

// Same address word as readReg with bit 15 set to mark a write; bank 15 register 2047, the highest
// pair, becomes 0xFFFF.
CommandFrame writeReg(unsigned bank, unsigned number, std::uint16_t value) {
    return registerFrame(static_cast<std::uint16_t>(number | bank << 11 | 0x8000), value);
}

// Lays out the nine header bytes of an I2C command. Direction 0 writes and 1 reads; the tests pass
// 2 and 9 to get a frame that the model must not recognise. The count goes into both byte 3 and
// byte 7, and payload, if there is any, starts at byte 9.
CommandFrame i2cFrame(std::uint8_t direction, std::uint8_t device, std::uint8_t offset, std::uint8_t count,
                      std::uint8_t first, std::uint8_t last) {
    CommandFrame frame{};
    frame[0] = commandByte::i2c;
    frame[1] = 7;
    frame[2] = direction;
    frame[3] = count;
    frame[4] = offset;
    frame[5] = first;
    frame[6] = last;
    frame[7] = count;
    frame[8] = device;
    return frame;
}

// Puts the data right behind the header. The copy has no bounds check and the count is cut to one
// byte, so the data must fit in the frame after byte 9. The default flags make the packet a whole
// transfer; a transfer in several packets sets `first` on its opening packet and `last` on its
// closing one.
CommandFrame i2cWrite(std::uint8_t device, std::uint8_t offset, const Bytes& data, std::uint8_t first = 1,
                      std::uint8_t last = 1) {
    CommandFrame frame = i2cFrame(0, device, offset, static_cast<std::uint8_t>(data.size()), first, last);
    std::copy(data.begin(), data.end(), frame.begin() + 9);
    return frame;
}

// A read is sent as a single packet, so both flags are 1, and the bytes behind the header stay
// zero.
CommandFrame i2cRead(std::uint8_t device, std::uint8_t offset, std::uint8_t count) {
    return i2cFrame(1, device, offset, count, 1, 1);
}

// For commands the model does not know: all other bytes are zero, so the command byte alone
// decides the answer.
CommandFrame frameWithCommand(std::uint8_t command) {
    CommandFrame frame{};
    frame[0] = command;
    return frame;
}

// The reply expected for a register access, read or write alike: the command byte, then the value
// low byte first. 845 is 0x034D, so its reply ends in 4D 03.
Bytes value(std::uint16_t v) {
    return {commandByte::registerAccess, static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}

// Starts each call with an empty reply, so a comparison sees the bytes of this frame alone. The
// frame kind that the model returns is dropped here; TellsTheKindOfEveryFrame checks it.
Bytes answer(BoardModel& model, const CommandFrame& frame) {
    Bytes reply;
    model.answer(frame, reply);
    return reply;
}

// One frame and the exact reply bytes it must bring.
struct Step {
    CommandFrame frame;
    Bytes reply;
};

// Steps that run in order on one model, so a later step may rely on what an earlier one stored.
// The name becomes part of the test's name, so it must be unique in the table and use only
// characters that GoogleTest accepts there, such as letters and digits.
struct Exchange {
    std::string name;
    std::vector<Step> steps;
};

// 330 (3.30 V) reads as 845/256 V; 315 as 806/256; 345 as 883/256.
constexpr std::uint16_t volts330 = 845;
// These constants pin rounding to the nearest step: 3.15 * 256 = 806.4 goes down to 806, while
// 3.30 * 256 = 844.8 goes up to 845, which cutting off the fraction would miss.
constexpr std::uint16_t volts315 = 806;
constexpr std::uint16_t volts345 = 883;

// Each entry meets a fresh model, so entries may reuse banks and addresses freely. Some replies
// need working out. Setpoint 0xFFFF means 655.35 V, far more than 65535/256 V, so the monitor
// stops at 0xFFFF. EEPROM data written as 0x01AB comes back as 0xAB, since a cell holds one byte.
// An I2C packet without the first flag continues a transfer still open, but after a packet with
// the last flag it starts at its own offset, as the write to 0x30 shows.
const Exchange exchanges[] = {
    {"StoredRegisterReadsBack",
     {{writeReg(0, reg::port, 0x1234), value(0x1234)}, {readReg(0, reg::port), value(0x1234)}}},
    {"EveryBankIsItsOwn",
     {{writeReg(3, reg::port, 7), value(7)}, {readReg(0, reg::port), value(0)}, {readReg(3, reg::port), value(7)}}},
    {"LastRegisterOfLastBank",
     {{writeReg(15, 2047, 0xBEEF), value(0xBEEF)}, {readReg(15, 2047), value(0xBEEF)}, {readReg(14, 2047), value(0)}}},
    {"BankBitsOfTheAddressWord", {{writeReg(1, 0, 0x0101), value(0x0101)}, {registerFrame(0x0800), value(0x0101)}}},
    {"NetworkDefaultsInBankZero",
     {{readReg(0, reg::ethIpLsb), value(0xA8C0)},
      {readReg(0, reg::ethIpMsb), value(0x0A01)},
      {readReg(0, reg::ethMaskLsb), value(0xFFFF)},
      {readReg(0, reg::ethMaskMsb), value(0x00FF)},
      {readReg(0, reg::ethGatewayLsb), value(0xA8C0)},
      {readReg(0, reg::ethGatewayMsb), value(0x0101)},
      {readReg(1, reg::ethIpLsb), value(0)}}},
    {"NetworkWordsStore",
     {{writeReg(0, reg::ethIpLsb, 0x0201), value(0x0201)}, {readReg(0, reg::ethIpLsb), value(0x0201)}}},
    {"SupplyOffReadsZero",
     {{readReg(0, reg::vcc), value(0)},
      {readReg(0, reg::currentSens), value(0)},
      {readReg(0, reg::temperature), value(25)}}},
    {"VoltageMonitorsFollowTheSetpoint",
     {{writeReg(2, reg::moduleVcc, 330), value(330)},
      {readReg(2, reg::vcc), value(volts330)},
      {readReg(2, reg::vccTx), value(volts330)},
      {readReg(2, reg::vccRx), value(volts330)},
      {readReg(2, reg::vcc1), value(volts330)},
      {readReg(1, reg::vcc), value(0)},
      {writeReg(2, reg::moduleVcc, 315), value(315)},
      {readReg(2, reg::vcc), value(volts315)},
      {writeReg(2, reg::moduleVcc, 345), value(345)},
      {readReg(2, reg::vcc1), value(volts345)},
      {writeReg(2, reg::moduleVcc, 0), value(0)},
      {readReg(2, reg::vcc), value(0)}}},
    {"HighestSetpointSaturates",
     {{writeReg(0, reg::moduleVcc, 0xFFFF), value(0xFFFF)}, {readReg(0, reg::vcc), value(0xFFFF)}}},
    {"CurrentMonitorsReadTheLoadWhileSupplied",
     {{writeReg(0, reg::moduleVcc, 330), value(330)},
      {readReg(0, reg::currentSens), value(100)},
      {readReg(0, reg::currentSensVccTx), value(100)},
      {readReg(0, reg::currentSensVccRx), value(100)},
      {readReg(0, reg::currentSensVcc1), value(100)}}},
    {"MonitorsIgnoreWrites",
     {{writeReg(0, reg::moduleVcc, 330), value(330)},
      {writeReg(0, reg::vcc, 0x1234), value(volts330)},
      {readReg(0, reg::vcc), value(volts330)},
      {writeReg(0, reg::temperature, 99), value(25)},
      {writeReg(0, reg::currentSens, 5), value(100)}}},
    {"NoiseSettingsStore",
     {{writeReg(0, reg::noiseFrequencyMsb, 1), value(1)},
      {writeReg(0, reg::noiseFrequencyLsb, 4464), value(4464)},
      {readReg(0, reg::noiseFrequencyMsb), value(1)},
      {readReg(0, reg::noiseAmplitude), value(0)}}},
    {"EepromThroughAddressAndDataRegisters",
     {{readReg(0, reg::eepromData), value(0xFF)},
      {writeReg(0, reg::eepromAddress, 0x0123), value(0x0123)},
      {writeReg(0, reg::eepromData, 0x01AB), value(0xAB)},
      {readReg(0, reg::eepromData), value(0xAB)},
      {writeReg(0, reg::eepromAddress, 0x0124), value(0x0124)},
      {readReg(0, reg::eepromData), value(0xFF)},
      {writeReg(0, reg::eepromAddress, 0xFFFF), value(0xFFFF)},
      {writeReg(0, reg::eepromData, 0x5A), value(0x5A)},
      {readReg(0, reg::eepromData), value(0x5A)}}},
    {"OneEepromEveryBankItsOwnAddress",
     {{writeReg(0, reg::eepromAddress, 7), value(7)},
      {writeReg(0, reg::eepromData, 0x11), value(0x11)},
      {writeReg(5, reg::eepromAddress, 7), value(7)},
      {readReg(5, reg::eepromData), value(0x11)},
      {readReg(6, reg::eepromData), value(0xFF)}}},
    {"I2cWriteThenReadBack",
     {{i2cWrite(0xA0, 0x10, {1, 2, 3}), {i2cAck}},
      {i2cRead(0xA0, 0x10, 3), {1, 2, 3}},
      {i2cRead(0xA0, 0x0F, 5), {0, 1, 2, 3, 0}}}},
    {"I2cTransferContinuesFromPacketToPacket",
     {{i2cWrite(0xA0, 0x10, {1, 2}, 1, 0), {i2cAck}},
      {i2cWrite(0xA0, 0x10, {3, 4}, 0, 0), {i2cAck}},
      {i2cWrite(0xA0, 0x10, {5}, 0, 1), {i2cAck}},
      {i2cRead(0xA0, 0x10, 5), {1, 2, 3, 4, 5}}}},
    {"I2cFirstPacketFlagRestartsAtTheOffset",
     {{i2cWrite(0xA0, 0x10, {1, 2}, 1, 0), {i2cAck}},
      {i2cWrite(0xA0, 0x20, {3}, 1, 1), {i2cAck}},
      {i2cWrite(0xA0, 0x30, {4}, 0, 1), {i2cAck}},
      {i2cRead(0xA0, 0x10, 3), {1, 2, 0}},
      {i2cRead(0xA0, 0x20, 1), {3}},
      {i2cRead(0xA0, 0x30, 1), {4}}}},
    {"I2cMemoryWrapsAt256",
     {{i2cWrite(0xA2, 0xFE, {9, 8, 7, 6}), {i2cAck}},
      {i2cRead(0xA2, 0xFE, 4), {9, 8, 7, 6}},
      {i2cRead(0xA2, 0x00, 2), {7, 6}}}},
    {"I2cDevicesAreSeparateAndBitZeroIsIgnored",
     {{i2cWrite(0xA3, 0x00, {0x42}), {i2cAck}}, {i2cRead(0xA2, 0x00, 1), {0x42}}, {i2cRead(0xA0, 0x00, 1), {0}}}},
    {"I2cAbsentDeviceReadsAllOnes",
     {{i2cRead(0x50, 0x00, 3), {0xFF, 0xFF, 0xFF}},
      {i2cWrite(0x50, 0x00, {1}), {i2cNoDevice}},
      {i2cRead(0x50, 0x00, 0), {0xFF}}}},
    {"I2cReadOfNothingAnswersOneByte", {{i2cWrite(0xA0, 0x08, {0x77}), {i2cAck}}, {i2cRead(0xA0, 0x08, 0), {0x77}}}},
    {"UnknownFramesGetTheUnknownReply",
     {{frameWithCommand(0x00), {unknownFrameReply, 0x00, 0x00}},
      {frameWithCommand(0x42), {unknownFrameReply, 0x42, 0x00}},
      {frameWithCommand(0xFF), {unknownFrameReply, 0xFF, 0x00}},
      {i2cFrame(2, 0xA0, 0, 1, 1, 1), {unknownFrameReply, commandByte::i2c, 0x00}}}},
};

// GoogleTest finds this overload through the namespace of Exchange, so it must stay beside that
// type; without it a failure would print the parameter as raw bytes.
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

// Carries no state of its own; the model is made inside the test body, which keeps the exchanges
// apart.
class BoardExchange : public testing::TestWithParam<Exchange> {};

// Plays one exchange against one model. EXPECT rather than ASSERT lets the remaining steps run
// after a mismatch, so one early fault may show up again in the steps that build on it; the first
// reported step is the one to look at.
TEST_P(BoardExchange, RepliesAsDocumented) {
    BoardModel model(1);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        EXPECT_EQ(answer(model, step.frame), step.reply) << "step " << i << ": " << describeFrame(step.frame);
    }
}

// The lambda replaces GoogleTest's numeric suffix with the exchange name, giving for example
// Frames/BoardExchange.RepliesAsDocumented/EveryBankIsItsOwn, which can be used as a filter.
INSTANTIATE_TEST_SUITE_P(Frames, BoardExchange, testing::ValuesIn(exchanges),
                         [](const testing::TestParamInfo<Exchange>& test) { return test.param.name; });

// Checks the returned kind, not the reply bytes. An I2C frame needs a known direction as well as
// the command byte: direction 9 makes it unknown.
TEST(BoardModel, TellsTheKindOfEveryFrame) {
    BoardModel model(1);
    Bytes reply;
    EXPECT_EQ(model.answer(readReg(0, 2), reply), FrameKind::registerRead);
    EXPECT_EQ(model.answer(writeReg(0, 2, 1), reply), FrameKind::registerWrite);
    EXPECT_EQ(model.answer(i2cRead(0xA0, 0, 1), reply), FrameKind::i2cRead);
    EXPECT_EQ(model.answer(i2cWrite(0xA0, 0, {1}), reply), FrameKind::i2cWrite);
    EXPECT_EQ(model.answer(frameWithCommand(0x42), reply), FrameKind::unknown);
    EXPECT_EQ(model.answer(i2cFrame(9, 0xA0, 0, 1, 1, 1), reply), FrameKind::unknown);
}

// Uses values other than the defaults of 100 mA and 25 degrees. The setpoint comes first because a
// bank without supply reads no current; temperature does not depend on it, as bank 3 shows.
TEST(BoardModel, SettingsReachTheMonitors) {
    BoardModel model(1);
    model.setSettings({.loadMilliamps = 250, .temperature = 40});
    answer(model, writeReg(4, reg::moduleVcc, 330));
    EXPECT_EQ(answer(model, readReg(4, reg::currentSensVcc1)), value(250));
    EXPECT_EQ(answer(model, readReg(4, reg::temperature)), value(40));
    EXPECT_EQ(answer(model, readReg(3, reg::temperature)), value(40));
}

// The list holds 0x51 and the write goes to 0x50: bit 0 of the address is ignored, so both reach
// the same device. 0xA0 is absent once a list is given and therefore reads as 0xFF.
TEST(BoardModel, ConfiguredI2cDevicesReplaceTheDefaults) {
    const std::uint8_t devices[] = {0x51};
    BoardModel model(1, devices);
    EXPECT_EQ(answer(model, i2cWrite(0x50, 0, {5})), Bytes{i2cAck});
    EXPECT_EQ(answer(model, i2cRead(0x51, 0, 1)), Bytes{5});
    EXPECT_EQ(answer(model, i2cRead(0xA0, 0, 1)), Bytes{0xFF});
}

// The frame claims 255 bytes but has room for 247 behind its nine header bytes. The model must
// store those 247 and leave the memory from offset 247 on at zero, rather than read past the
// frame.
TEST(BoardModel, I2cWriteCountBeyondTheFrameTakesOnlyTheFrameBytes) {
    BoardModel model(1);
    CommandFrame frame = i2cFrame(0, 0xA0, 0, 255, 1, 1);
    std::fill(frame.begin() + 9, frame.end(), 0x3C);
    EXPECT_EQ(answer(model, frame), Bytes{i2cAck});
    const Bytes memory = answer(model, i2cRead(0xA0, 0, 255));
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x3C), 247);
    EXPECT_EQ(memory[247], 0);
}

// Makes a new model per call, so the readings depend on the arguments alone and two calls can be
// compared. The setpoint is needed because without supply the voltage and current monitors read 0.
std::vector<std::uint16_t> noisyReadings(std::uint64_t seed, std::uint16_t reading, int count) {
    BoardModel model(seed);
    answer(model, writeReg(0, reg::moduleVcc, 330));
    answer(model, writeReg(0, reg::noiseAmplitude, 50));  // plus or minus 50 mV
    std::vector<std::uint16_t> values;
    for (int i = 0; i < count; ++i) {
        const Bytes reply = answer(model, readReg(0, reading));
        // Joins the value from reply bytes 1 and 2, low byte first; byte 0 is the command byte.
        values.push_back(static_cast<std::uint16_t>(reply[1] | reply[2] << 8));
    }
    return values;
}

TEST(BoardModel, NoiseVariesTheReadingsWithinTheAmplitude) {
    const auto volts = noisyReadings(7, reg::vcc, 2000);
    const auto [low, high] = std::minmax_element(volts.begin(), volts.end());
    // The limits are the extremes rounded to the nearest step: 3.25 * 256 is exactly 832 and 3.35
    // * 256 = 857.6 becomes 858.
    EXPECT_GE(*low, 832);   // (3.30 - 0.05) * 256
    EXPECT_LE(*high, 858);  // (3.30 + 0.05) * 256
    // The set drops duplicates, so this asks for more than 10 different readings out of the 27
    // values from 832 to 858; a constant reading would pass the two limits above.
    EXPECT_GT(std::set(volts.begin(), volts.end()).size(), 10u);

    const auto milliamps = noisyReadings(7, reg::currentSens, 2000);
    const auto [lowCurrent, highCurrent] = std::minmax_element(milliamps.begin(), milliamps.end());
    // The current follows the noisy voltage in proportion: 98.5 at the low end, and 100 * 3.35 /
    // 3.30 = 101.5 at the high end, which bounds the readings to 98 and 102.
    EXPECT_GE(*lowCurrent, 98);  // 100 mA * 3.25 / 3.30
    EXPECT_LE(*highCurrent, 102);
    EXPECT_LT(*lowCurrent, *highCurrent);
}

// The second check guards against a model that ignores its seed, which the first check alone would
// accept.
TEST(BoardModel, NoiseRepeatsForTheSameSeed) {
    EXPECT_EQ(noisyReadings(3, reg::vcc, 100), noisyReadings(3, reg::vcc, 100));
    EXPECT_NE(noisyReadings(3, reg::vcc, 100), noisyReadings(4, reg::vcc, 100));
}

// takeEepromChange clears the flag as it reports it, so a caller that takes the change must act on
// it then. Writing the address register does not count as a change.
TEST(BoardModel, EepromChangeIsReportedOnceAndOnlyForNewContent) {
    BoardModel model(1);
    EXPECT_FALSE(model.takeEepromChange());
    answer(model, writeReg(0, reg::eepromAddress, 9));
    answer(model, writeReg(0, reg::eepromData, 0xFF));  // an erased byte stays as it was
    EXPECT_FALSE(model.takeEepromChange());
    answer(model, writeReg(0, reg::eepromData, 0x12));
    EXPECT_TRUE(model.takeEepromChange());
    EXPECT_FALSE(model.takeEepromChange());
    EXPECT_EQ(model.eeprom()[9], 0x12);
}

TEST(BoardModel, LoadedEepromReadsThroughTheDataRegister) {
    BoardModel model(1);
    auto content = std::make_unique<BoardModel::Eeprom>();
    // Zero differs from the 0xFF of an erased EEPROM, so reading 0 at address 0 later proves that
    // the load replaced the content there too, not just the marked last byte.
    content->fill(0);
    (*content)[0xFFFF] = 0x99;
    model.loadEeprom(*content);
    // The data register shows the byte that the address register selects, so the address has to be
    // written before each read of another byte.
    answer(model, writeReg(0, reg::eepromAddress, 0xFFFF));
    EXPECT_EQ(answer(model, readReg(0, reg::eepromData)), value(0x99));
    answer(model, writeReg(0, reg::eepromAddress, 0));
    EXPECT_EQ(answer(model, readReg(0, reg::eepromData)), value(0));
}

// Pins the exact text. A register without a known name, such as 100, is shown by number alone, and
// a write adds its value in decimal and hex. An I2C write lists its data bytes, a read does not. A
// reply gives its full length but stops after 16 bytes with dots, hence the 20-byte case.
TEST(FrameText, DecodesFramesForThePerson) {
    EXPECT_EQ(describeFrame(readReg(0, reg::vcc)), "register read bank 0 reg 39 (VCC)");
    EXPECT_EQ(describeFrame(writeReg(3, reg::moduleVcc, 330)),
              "register write bank 3 reg 53 (Module_VCC) value 330 (0x014a)");
    EXPECT_EQ(describeFrame(readReg(1, 100)), "register read bank 1 reg 100");
    EXPECT_EQ(describeFrame(i2cWrite(0xA0, 0x10, {1, 2}, 1, 0)),
              "i2c write device 0xa0 offset 0x10 count 2 first 0x01 last 0x00 data 01 02");
    EXPECT_EQ(describeFrame(i2cRead(0xA2, 0, 16)), "i2c read device 0xa2 offset 0x00 count 16 first 0x01 last 0x01");
    EXPECT_EQ(describeFrame(frameWithCommand(0x42)), "unknown command 0x42");
    EXPECT_EQ(describeReply(value(845)), "3 bytes: f0 4d 03");
    EXPECT_EQ(describeReply(Bytes(20, 0xAB)), "20 bytes: ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ...");
}

}  // namespace
}  // namespace boardsim

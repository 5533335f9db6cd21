// A board's CMIS module read and written through I2C frames as the library
// sends them: its state machine, pages and banks, latched flags and power.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/cmis_module.h"

namespace boardsim {
namespace {

constexpr std::uint16_t moduleVccRegister = 53;  // units of 10 mV
constexpr std::uint8_t module = 0xA0;

struct CmisBoard {
    explicit CmisBoard(ModuleSetup setup) : model(3) {
        model.fitModule(setup);
        model.writeRegister(0, moduleVccRegister, 330);
    }

    std::vector<std::uint8_t> read(std::uint8_t offset, std::uint8_t count) { return exchange(1, offset, 0, count); }
    std::uint8_t readByte(std::uint8_t offset) { return read(offset, 1).at(0); }
    void write(std::uint8_t offset, std::uint8_t byte) { exchange(0, offset, byte, 1); }
    void select(std::uint8_t bank, std::uint8_t page) {
        write(126, bank);
        write(127, page);
    }
    unsigned state() { return readByte(3) >> 1 & 7; }
    std::uint16_t supplyMilliamps() { return model.peekRegister(0, 36); }

    BoardModel model;

private:
    std::vector<std::uint8_t> exchange(std::uint8_t direction, std::uint8_t offset, std::uint8_t byte,
                                       std::uint8_t count) {
        CommandFrame frame{};
        frame[0] = commandByte::i2c;
        frame[1] = 7;
        frame[2] = direction;
        frame[3] = frame[7] = count;
        frame[4] = offset;
        frame[5] = frame[6] = 1;
        frame[8] = module;
        frame[9] = byte;
        std::vector<std::uint8_t> reply;
        model.answer(frame, reply);
        return reply;
    }
};

constexpr unsigned lowPower = 1, poweringUp = 2, ready = 3, fault = 5;

TEST(CmisModule, PowersUpWhenTheHostClearsLowPowerRequestAndDrawsItsClass) {
    CmisBoard board(ModuleSetup{.type = ModuleType::qsfpDd, .powerUpMilliseconds = 0, .powerClass = 5});
    EXPECT_EQ(board.readByte(0), 0x18);
    EXPECT_EQ(board.state(), lowPower);
    EXPECT_EQ(board.readByte(26) & 0x10, 0x10);
    board.select(0, 0x11);
    EXPECT_EQ(board.readByte(128), 0x11);  // every lane DPDeactivated
    const std::uint16_t lowPowerMilliamps = board.supplyMilliamps();

    board.write(26, 0x00);
    EXPECT_EQ(board.state(), ready);
    EXPECT_EQ(board.read(128, 4), (std::vector<std::uint8_t>{0x44, 0x44, 0x44, 0x44}));  // DPActivated
    // Class 5 is 10 W against 1 W in low power: 9 W more at 3.3 V.
    EXPECT_NEAR(board.supplyMilliamps() - lowPowerMilliamps, 9000 / 3.3, 2);
    const auto bias = board.read(170, 16);
    for (std::size_t lane = 0; lane < 8; ++lane) EXPECT_GT(bias[2 * lane] << 8 | bias[2 * lane + 1], 0) << lane;

    board.write(26, 0x10);
    EXPECT_EQ(board.state(), lowPower);
    EXPECT_EQ(board.supplyMilliamps(), lowPowerMilliamps);
}

TEST(CmisModule, StaysInPowerUpForItsPowerUpTime) {
    CmisBoard board(ModuleSetup{.type = ModuleType::osfp, .powerUpMilliseconds = 60000});
    EXPECT_EQ(board.readByte(0), 0x19);
    board.write(26, 0x00);
    EXPECT_EQ(board.state(), poweringUp);
}

TEST(CmisModule, FaultAndReinsertion) {
    CmisBoard board(ModuleSetup{.type = ModuleType::qsfpDd, .powerUpMilliseconds = 0});
    board.write(26, 0x00);
    board.model.module()->state().fault = true;
    EXPECT_EQ(board.state(), fault);
    EXPECT_EQ(board.readByte(41), 1);  // TEC runaway
    board.write(26, 0x00);             // no way out but a reset
    EXPECT_EQ(board.state(), fault);
    board.model.module()->state().fault = false;
    EXPECT_EQ(board.state(), lowPower);
    EXPECT_EQ(board.readByte(41), 0);
}

TEST(CmisModule, FlagsLatchUntilTheirByteIsRead) {
    CmisBoard board(ModuleSetup{.type = ModuleType::qsfpDd});
    EXPECT_EQ(board.readByte(8) & 1, 0);
    board.select(0, 0x11);
    board.model.module()->state().rxLos = true;
    board.readByte(0);  // the module sees the loss of signal
    board.model.module()->state().rxLos = false;
    EXPECT_EQ(board.readByte(147), 0xFF);  // latched
    EXPECT_EQ(board.readByte(147), 0x00);  // cleared by that read
    // A state change latches byte 8 bit 0; the lower page's flags clear alike.
    board.write(26, 0x00);
    board.readByte(0);
    EXPECT_EQ(board.readByte(8) & 1, 1);
    EXPECT_EQ(board.readByte(8) & 1, 0);
}

TEST(CmisModule, PagesAndBanksAreSelectedAndReadBack) {
    ModuleSetup setup{.type = ModuleType::qsfpDd, .serial = "CM1"};
    setup.thresholds.temperature = {80, -5, 75, 0};
    CmisBoard board(setup);
    EXPECT_EQ(board.read(166, 3), (std::vector<std::uint8_t>{'C', 'M', '1'}));
    board.select(0, 0x02);
    EXPECT_EQ(board.read(126, 4), (std::vector<std::uint8_t>{0, 0x02, 80, 0}));  // 80 °C, in 1/256 °C
    board.select(1, 0x11);
    EXPECT_EQ(board.read(126, 2), (std::vector<std::uint8_t>{1, 0x11}));
    EXPECT_EQ(board.read(128, 4), (std::vector<std::uint8_t>(4, 0)));  // bank 1 has no lanes here
}

// Unpowered, a module keeps nothing: whatever the host and the line did
// before, switching the supply off, or on again, finds it as at power-on.
TEST(CmisModule, SwitchingTheSupplyPutsItBackToItsPowerOnState) {
    CmisBoard board(ModuleSetup{.type = ModuleType::qsfpDd, .powerUpMilliseconds = 0});
    const std::uint16_t lowPowerMilliamps = board.supplyMilliamps();
    const auto leaveReadyWithStateBehind = [&board] {
        board.write(26, 0x00);
        board.select(0, 0x10);
        board.write(130, 0x01);  // lane 1's output disabled
        board.select(0, 0x11);
        board.model.module()->state().rxLos = true;
        board.readByte(0);  // RX LOS latches, unread
        board.model.module()->state().rxLos = false;
        ASSERT_EQ(board.state(), ready);
    };
    for (const std::uint16_t after : {std::uint16_t{0}, std::uint16_t{330}}) {  // off; then off and on again
        SCOPED_TRACE(after);
        leaveReadyWithStateBehind();
        board.model.writeRegister(0, moduleVccRegister, 0);
        if (after != 0) board.model.writeRegister(0, moduleVccRegister, after);

        EXPECT_EQ(board.read(126, 2), (std::vector<std::uint8_t>{0, 0}));  // page 00h, bank 0
        EXPECT_EQ(board.state(), lowPower);
        EXPECT_EQ(board.readByte(26) & 0x10, 0x10);  // LowPwrRequestSW set
        EXPECT_EQ(board.readByte(8) & 1, 0);         // no state change to tell
        board.select(0, 0x11);
        EXPECT_EQ(board.read(128, 4), (std::vector<std::uint8_t>(4, 0x11)));  // every lane DPDeactivated
        EXPECT_EQ(board.readByte(147), 0);                                    // the latched RX LOS is gone
        board.select(0, 0x10);
        EXPECT_EQ(board.readByte(130), 0);  // outputs enabled
    }
    // On again, the power-up sequence runs as after insertion.
    EXPECT_EQ(board.supplyMilliamps(), lowPowerMilliamps);
    board.write(26, 0x00);
    EXPECT_EQ(board.state(), ready);
    EXPECT_GT(board.supplyMilliamps(), lowPowerMilliamps);
}

// An image of a lower page and pages 00h, 01h, 02h, 10h and 11h.
std::vector<std::uint8_t> image(bool flat) {
    std::vector<std::uint8_t> bytes(6 * 128, 0);
    bytes[0] = 0x18;
    bytes[2] = flat ? 0x80 : 0;
    bytes[3] = ready << 1;
    bytes[9] = 0x01;             // temperature high alarm
    bytes[128] = 0x18;           // page 00h
    bytes[5 * 128 + 7] = 0x04;   // page 11h byte 135: lane 3's TX fault
    bytes[5 * 128 + 26] = 0x12;  // page 11h byte 154: lane 1's TX power
    return bytes;
}

TEST(CmisModule, AnImageIsServedAsItIsWithItsFlagsStanding) {
    ModuleSetup setup{.type = ModuleType::qsfpDd};
    setup.image = std::make_shared<std::vector<std::uint8_t>>(image(false));
    CmisBoard board(setup);
    EXPECT_EQ(board.state(), ready);
    for (int read = 0; read < 2; ++read) EXPECT_EQ(board.readByte(9), 0x01) << read;
    board.select(0, 0x11);
    EXPECT_EQ(board.readByte(135), 0x04);
    EXPECT_EQ(board.readByte(154), 0x12);

    setup.image = std::make_shared<std::vector<std::uint8_t>>(image(true));
    CmisBoard flat(setup);
    flat.select(0, 0x11);
    EXPECT_EQ(flat.read(126, 3), (std::vector<std::uint8_t>{0, 0, 0x18}));  // the page select does not take
}

}  // namespace
}  // namespace boardsim

// A board's module, read through I2C frames as the library would send them,
// and decoded by the tools' decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "boardsim/board_model.h"
#include "module_memory.h"

namespace boardsim {
namespace {

using modulemap::Condition;
using modulemap::Quantity;

// A supply of 330 is thus 3.3 V, the value that the first test expects the decoder to give back.
constexpr std::uint16_t moduleVccRegister = 53;  // units of 10 mV

// The module's bus as the board's I2C frames reach it.
class FrameBus : public modulemap::ModuleBus {
public:
    // Keeps a reference alone, so the board must outlive the bus; what a write changes stays in
    // the model and is seen by a later bus on the same board.
    explicit FrameBus(BoardModel& board) : board_(board) {}

    // Asks for as many bytes as the span holds and fills it from the start of the reply, which
    // must be at least that long: copy_n takes the span's size, not the reply's.
    void read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) override {
        const std::vector<std::uint8_t> reply = exchange(1, device, offset, {}, bytes.size());
        std::copy_n(reply.begin(), bytes.size(), bytes.begin());
    }
    void write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) override {
        // at(0) throws on an empty reply, so a write that gets no answer fails the test instead of
        // leaving the status of an earlier write in place.
        lastWriteReply = exchange(0, device, offset, {byte}, 1).at(0);
    }

    // The first byte of the reply to the latest write, 0 before the first one. The test with the
    // pulled module compares it with i2cNoDevice.
    std::uint8_t lastWriteReply = 0;

private:
    // Builds one I2C command frame and returns the board's whole reply. Direction is 1 for a read
    // and 0 for a write; a read passes no data, and count is then the number of bytes wanted.
    std::vector<std::uint8_t> exchange(std::uint8_t direction, std::uint8_t device, std::uint8_t offset,
                                       const std::vector<std::uint8_t>& data, std::size_t count) {
        CommandFrame frame{};
        frame[0] = commandByte::i2c;
        frame[1] = 7;
        frame[2] = direction;
        // One byte each holds the count, so a transfer can have at most 255 bytes; 256 would go
        // out as 0.
        frame[3] = frame[7] = static_cast<std::uint8_t>(count);
        frame[4] = offset;
        frame[5] = frame[6] = 1;  // a transfer of its own
        frame[8] = device;
        // The data follows the device address from byte 9 on. For a read nothing is copied and
        // these bytes keep the zeros of the initialised frame.
        std::copy(data.begin(), data.end(), frame.begin() + 9);
        std::vector<std::uint8_t> reply;
        board_.answer(frame, reply);
        return reply;
    }

    BoardModel& board_;
};

// A board with its module fitted and its supply set, in that order, ready to be decoded. A supply
// of 0 gives a module without voltage for the low alarm.
struct PoweredBoard {
    explicit PoweredBoard(const ModuleSetup& setup, std::uint16_t supply = 330) : model(7) {
        model.fitModule(setup);
        model.writeRegister(0, moduleVccRegister, supply);
    }
    // Reads the module's memory afresh at each call, so a test can change the state or a register
    // and decode again to see the effect.
    modulemap::ModuleDescription decoded() {
        FrameBus bus(model);
        return modulemap::decode(modulemap::readModuleMemory(bus));
    }
    BoardModel model;
};

// Finds the first reading of a quantity; lanes count from 1, and the default of -1 takes whichever
// lane comes first. The reference points into the module description, so callers keep that in a
// variable of their own.
const modulemap::Reading& reading(const modulemap::ModuleDescription& module, Quantity quantity, int lane = -1) {
    for (const auto& found : module.diagnostics.value().readings)
        if (found.quantity == quantity && (lane < 0 || found.lane == lane)) return found;
    // An exception ends the test as failed, which spares the callers a check for a missing
    // reading.
    throw std::runtime_error("no such reading");
}

TEST(ModuleModel, AnSfpsDiagnosticsFollowTheBoard) {
    // Both kinds of calibration must give the same values within the same limits, so the decoder
    // has to apply the external constants correctly.
    for (const bool external : {false, true}) {
        PoweredBoard board(ModuleSetup{.serial = "S42", .externalCalibration = external});
        // The load drives the laser: 200 mA give 200 x 0.06 = 12 mA of bias, and these give 12 x
        // 0.1 = 1.2 mW of transmit power.
        board.model.setSettings({.loadMilliamps = 200, .temperature = 31});
        const auto module = board.decoded();
        ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
        EXPECT_EQ(module.identification.vendorName, "BOARDSIM");
        EXPECT_EQ(module.identification.serialNumber, "S42");
        EXPECT_EQ(module.identification.externallyCalibrated, external);
        // The noise is at most 0.1 degrees and 1 % on bias and powers; a count of the raw values rounds too.
        EXPECT_NEAR(reading(module, Quantity::temperature).value, 31, 0.11) << external;
        EXPECT_NEAR(reading(module, Quantity::supply).value, 3.3, 0.001) << external;
        EXPECT_NEAR(reading(module, Quantity::bias).value, 12, 0.13) << external;      // 0.06 mA per mA of load
        EXPECT_NEAR(reading(module, Quantity::txPower).value, 1.2, 0.03) << external;  // 0.1 mW per mA
        EXPECT_NEAR(reading(module, Quantity::rxPower).value, 0.5, 0.006) << external;
        // A threshold carries no noise, so it is compared as exactly as a double allows, with
        // external calibration too.
        EXPECT_DOUBLE_EQ(reading(module, Quantity::temperature).thresholds->highAlarm, 80) << external;
        for (const auto& found : module.diagnostics->readings)
            EXPECT_FALSE(found.flags.alarm() || found.flags.warning()) << infoOf(found.quantity).name;
    }
}

TEST(ModuleModel, FlagsAreSetWhereAValueCrossesItsThresholds) {
    struct Case {
        std::uint16_t temperature;
        std::uint16_t supply;
        bool highAlarm, highWarning, supplyLowAlarm;
    };
    // The high alarm is at 80 degrees by default, so 77 raises the warning alone and 90 raises
    // both. The last case leaves the temperature normal and takes the supply away, so only the
    // supply's flag may change.
    for (const Case c : {Case{25, 330, false, false, false}, Case{77, 330, false, true, false},
                         Case{90, 330, true, true, false}, Case{25, 0, false, false, true}}) {
        PoweredBoard board(ModuleSetup{}, c.supply);
        board.model.setSettings({.temperature = c.temperature});
        const auto module = board.decoded();
        const auto& flags = reading(module, Quantity::temperature).flags;
        EXPECT_EQ(flags.highAlarm, c.highAlarm) << c.temperature;
        EXPECT_EQ(flags.highWarning, c.highWarning) << c.temperature;
        EXPECT_EQ(reading(module, Quantity::supply).flags.lowAlarm, c.supplyLowAlarm) << c.supply;
    }
}

TEST(ModuleModel, TxFaultRxLosAndTxDisableShowInStatusAndPowers) {
    PoweredBoard board(ModuleSetup{});
    // state() gives access to the model's own state, so the assignment takes effect at the next
    // decoding.
    board.model.module()->state().txFault = true;
    board.model.module()->state().rxLos = true;
    auto module = board.decoded();
    EXPECT_TRUE(module.diagnostics->lanes[0].txFault);
    EXPECT_TRUE(module.diagnostics->lanes[0].rxLos);
    EXPECT_EQ(reading(module, Quantity::txPower).value, 0);
    EXPECT_EQ(reading(module, Quantity::rxPower).value, 0);
    EXPECT_TRUE(reading(module, Quantity::rxPower).flags.lowAlarm);

    // Soft TX disable: the host sets byte 110 bit 6 of A2h.
    board.model.module()->state() = ModuleState{};
    // The state was reset just before, so the bias of 0 below can come only from the disable bit
    // and not from the earlier fault.
    FrameBus bus(board.model);
    bus.write(0xA2, 110, 0x40);
    module = board.decoded();
    EXPECT_TRUE(module.diagnostics->lanes[0].txDisabled);
    EXPECT_EQ(reading(module, Quantity::bias).value, 0);
}

TEST(ModuleModel, TheSupplyCurrentCarriesTheModulesDrawAndItsInrush) {
    // 1.65 W at 3.3 V is 500 mA beside the board's load of 100 mA.
    BoardModel model(7);
    // Fitted by hand rather than through PoweredBoard, which would set the supply at once and
    // leave no moment to read the current while off.
    model.fitModule(ModuleSetup{.supplyWatts = 1.65, .inrushMilliamps = 3000, .inrushMilliseconds = 20});
    EXPECT_EQ(model.readRegister(0, reg::currentSens), 0) << "off";
    model.writeRegister(0, moduleVccRegister, 330);
    // After t ms the inrush is 3000 x exp(-t / 20) mA, which stays above 1000 for about 22 ms; the
    // register must be read within that time of the supply being set.
    EXPECT_GT(model.readRegister(0, reg::currentSens), 600 + 1000) << "the inrush, well within its first time constant";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 15 time constants: under 1 mA left
    EXPECT_NEAR(model.readRegister(0, reg::currentSens), 600, 1);
    EXPECT_EQ(model.readRegister(0, reg::currentSensVccTx), 100) << "the module draws on the main supply alone";
    // Half of the module's 500 mA is 250, and with the board's load of 100 mA that makes the 350
    // expected below.
    FrameBus(model).write(0xA2, 110, 0x40);  // TX disabled: half the draw
    EXPECT_NEAR(model.readRegister(0, reg::currentSens), 350, 1);
}

TEST(ModuleModel, NoiseAboveItsToleranceInItsBandUpsetsTheReceiver) {
    struct Case {
        NoiseEffect effect;
        std::uint16_t millivolts;
        std::uint32_t hertz;
        bool rxLos, rxLowAlarm, rxLowWarning;
        double rxPower;  // mW, within 2 %
    };
    // Each of the first three rows breaks one condition of the setup below, 50 mV or more within 1
    // to 50 kHz, and must leave the receiver alone. The others meet both and differ in the effect
    // alone.
    const Case cases[] = {
        {NoiseEffect::rxLos, 40, 10000, false, false, false, 0.5},  // below the tolerance
        {NoiseEffect::rxLos, 80, 500, false, false, false, 0.5},    // below the band
        {NoiseEffect::rxLos, 80, 90000, false, false, false, 0.5},  // above it
        {NoiseEffect::rxLos, 80, 10000, true, true, true, 0},
        {NoiseEffect::warning, 80, 10000, false, false, true, 0.015},  // between 0.01 and 0.02 mW
        {NoiseEffect::rxPower, 80, 10000, false, false, false, 0.25},  // half of it
    };
    for (const Case& c : cases) {
        ModuleSetup setup{};
        setup.noise = {
            .aboveMillivolts = 50, .lowHertz = 1000, .highHertz = 50000, .effect = c.effect, .rxPowerFactor = 0.5};
        PoweredBoard board(setup);
        board.model.writeRegister(0, reg::noiseAmplitude, c.millivolts);
        // The frequency is split over two 16-bit registers because 90000 does not fit in one: it
        // goes out as 1 and 24464, and 65536 + 24464 = 90000.
        board.model.writeRegister(0, reg::noiseFrequencyMsb, static_cast<std::uint16_t>(c.hertz >> 16));
        board.model.writeRegister(0, reg::noiseFrequencyLsb, static_cast<std::uint16_t>(c.hertz));
        const auto module = board.decoded();
        const auto& rx = reading(module, Quantity::rxPower);
        const auto label = std::to_string(c.millivolts) + " mV at " + std::to_string(c.hertz) + " Hz";
        EXPECT_EQ(module.diagnostics->lanes[0].rxLos, c.rxLos) << label;
        EXPECT_EQ(rx.flags.lowAlarm, c.rxLowAlarm) << label;
        EXPECT_EQ(rx.flags.lowWarning, c.rxLowWarning) << label;
        // The fixed 0.0002 mW leaves room where 0 is expected and for rounding. For 0.015 mW the
        // margin is 0.0005, still well between the two low thresholds.
        EXPECT_NEAR(rx.value, c.rxPower, 0.02 * c.rxPower + 0.0002) << label;
    }
}

TEST(ModuleModel, AQsfpHasFourLanesAndPagesBehindItsPageSelect) {
    ModuleSetup setup{.type = ModuleType::qsfp};
    setup.thresholds.rxPower = {2.0, 0.1, 1.8, 0.2};
    PoweredBoard board(setup);
    const auto module = board.decoded();
    ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
    EXPECT_EQ(module.identification.identifier.name, "QSFP28");
    EXPECT_EQ(module.identification.partNumber, "BS-QSFP28-SR4");
    EXPECT_DOUBLE_EQ(*module.identification.wavelengthNm, 850);
    for (int lane = 1; lane <= 4; ++lane) {
        EXPECT_DOUBLE_EQ(reading(module, Quantity::rxPower, lane).thresholds->highAlarm, 2.0);
        // The default load of 100 mA gives 6 mA, and each further lane has 2 % of that more: 6,
        // 6.12, 6.24 and 6.36 mA. Lanes mixed up by more than one place would show.
        EXPECT_NEAR(reading(module, Quantity::bias, lane).value, 6 * (1 + 0.02 * (lane - 1)), 0.1) << lane;
    }
    EXPECT_EQ(module.diagnostics->lanes.size(), 4u);

    FrameBus bus(board.model);
    // The vector is indexed by memory address, so byte 127 is the page select and the page itself
    // starts at 128.
    const std::vector<std::uint8_t> page3 = modulemap::readQsfpPage(bus, 3);
    EXPECT_EQ(page3[127], 3);
    EXPECT_EQ(page3[176], 0x4E);  // 2.0 mW = 20000 counts of 0.1 uW, 0x4e20
    EXPECT_EQ(page3[177], 0x20);
    // Starts at a value other than 0, so a read that stores nothing cannot pass for page 00h.
    std::uint8_t selected = 0xEE;
    bus.read(0xA0, 127, std::span(&selected, 1));
    EXPECT_EQ(selected, 0);  // page 00h selected again
    // A page without content reads as zeros. Only the upper half is checked, as the lower half is
    // the same memory whichever page is selected.
    const std::vector<std::uint8_t> page5 = modulemap::readQsfpPage(bus, 5);
    EXPECT_TRUE(std::all_of(page5.begin() + 128, page5.end(), [](std::uint8_t byte) { return byte == 0; }));

    // TX disable of lane 2 (byte 86 bit 1) takes that lane's laser down alone.
    bus.write(0xA0, 86, 0x02);
    const auto disabled = board.decoded();
    EXPECT_EQ(reading(disabled, Quantity::bias, 2).value, 0);
    EXPECT_GT(reading(disabled, Quantity::bias, 1).value, 0);
    // The lanes vector counts from 0 while reading() counts from 1, so index 1 is lane 2.
    EXPECT_TRUE(disabled.diagnostics->lanes[1].txDisabled);
}

TEST(ModuleModel, APulledModuleReadsAsAbsentUntilItIsBack) {
    PoweredBoard board(ModuleSetup{});
    board.model.module()->state().present = false;
    EXPECT_EQ(board.decoded().condition, Condition::absent);
    FrameBus bus(board.model);
    bus.write(0xA2, 128, 0x12);
    EXPECT_EQ(bus.lastWriteReply, i2cNoDevice);
    // This board has no plain I2C devices, so with the module pulled no address is left.
    EXPECT_EQ(board.model.i2cDeviceAddresses(), std::vector<std::uint8_t>{});
    // Neither fitted nor supplied again: the model keeps the module while it is out, and presence
    // alone brings it back.
    board.model.module()->state().present = true;
    EXPECT_EQ(board.decoded().condition, Condition::decoded);
}

TEST(ModuleModel, ABadChecksumIsTheOneTheConfigurationAsksFor) {
    const std::pair<ModuleChecksum, const char*> cases[] = {{ModuleChecksum::base, "CC_BASE"},
                                                            {ModuleChecksum::extended, "CC_EXT"},
                                                            {ModuleChecksum::diagnostics, "CC_DMI"}};
    for (const auto& [which, name] : cases) {
        PoweredBoard board(ModuleSetup{.badChecksum = which});
        const auto module = board.decoded();
        EXPECT_EQ(module.condition, Condition::badChecksum) << name;
        // Exactly the named checksum may be wrong; a mismatch in another one would also give
        // badChecksum and hide the mistake.
        for (const auto& sum : module.checksums) EXPECT_EQ(sum.matches(), sum.name != name) << sum.name;
    }
}

TEST(ModuleModel, TheModuleTakesItsAddressesFromPlainDevices) {
    BoardModel model(1, std::vector<std::uint8_t>{0xA0, 0xA2, 0xB0});
    model.fitModule(ModuleSetup{.type = ModuleType::qsfp});
    // The module displaces the plain device at 0xA0, and its own address is listed after the
    // remaining ones.
    EXPECT_EQ(model.i2cDeviceAddresses(), (std::vector<std::uint8_t>{0xA2, 0xB0, 0xA0}));
    // The user EEPROM of an SFP keeps what is written; its identification does not change.
    BoardModel sfp(1);
    sfp.fitModule(ModuleSetup{});
    FrameBus bus(sfp);
    bus.write(0xA2, 130, 0x5A);
    // Byte 20 of A0h is the first letter of the vendor name, so it must still read as the B of
    // BOARDSIM.
    bus.write(0xA0, 20, 'X');
    std::uint8_t user = 0, vendor = 0;
    bus.read(0xA2, 130, std::span(&user, 1));
    bus.read(0xA0, 20, std::span(&vendor, 1));
    EXPECT_EQ(user, 0x5A);
    EXPECT_EQ(vendor, 'B');
}

}  // namespace
}  // namespace boardsim

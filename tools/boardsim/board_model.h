// The emulated board: its registers, monitors, EEPROM and I2C devices, and
// the reply it gives to each command frame. Knows nothing of sockets; not
// thread-safe (the server guards each board with a mutex).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "boardsim/frame_assembler.h"
#include "boardsim/module_model.h"

namespace boardsim {

// What a register does with the frames that read and write it.
enum class RegisterKind : std::uint8_t {
    stored,          // reads what the last write left, 0 at first
    eepromData,      // reaches the EEPROM byte that EEPROM_Address names
    temperature,     // reads the board's temperature setting; ignores writes
    voltageMonitor,  // reads the supply, with its noise; ignores writes
    currentMonitor,  // reads the load current, which follows the supply; ignores writes
};

// The registers that the board's documentation names, one entry each: the
// name of its constant in reg::, its number, its documented name and its
// kind. Every other register is stored.
#define BOARDSIM_REGISTERS(X)                                                                             \
  X(port, 2, "Port", stored)                                                                              \
  /* Bank 0 starts with 192.168.1.10, mask 255.255.255.0, gateway 192.168.1.1; never listened on. */      \
  X(ethIpMsb, 3, "EthIP_MSB", stored)                                                                     \
  X(ethIpLsb, 4, "EthIP_LSB", stored)                                                                     \
  X(ethMaskMsb, 5, "EthIPMask_MSB", stored)                                                               \
  X(ethMaskLsb, 6, "EthIPMask_LSB", stored)                                                               \
  X(ethGatewayMsb, 7, "EthIPGateway_MSB", stored)                                                         \
  X(ethGatewayLsb, 8, "EthIPGateway_LSB", stored)                                                         \
  /* The EEPROM address that EEPROM_Data of the same bank reaches. */                                     \
  X(eepromAddress, 10, "EEPROM_Address", stored)                                                          \
  /* A write stores its low byte in the EEPROM; a read returns that byte, high byte 0. */                 \
  X(eepromData, 11, "EEPROM_Data", eepromData)                                                            \
  /* The same in every bank, in degrees Celsius. */                                                       \
  X(temperature, 16, "Temperature", temperature)                                                          \
  /* In mA: the load while the bank's supply is on (in bank 0 with the module's draw), 0 while off. */    \
  X(currentSens, 36, "Current_sens", currentMonitor)                                                      \
  X(currentSensVccTx, 37, "Current_sens_VCCTX", currentMonitor)                                           \
  X(currentSensVccRx, 38, "Current_sens_VCCRX", currentMonitor)                                           \
  /* In 1/256 V. */                                                                                       \
  X(vcc, 39, "VCC", voltageMonitor)                                                                       \
  X(vccTx, 40, "VCCTX", voltageMonitor)                                                                   \
  X(vccRx, 41, "VCCRX", voltageMonitor)                                                                   \
  /* The bank's supply setpoint in units of 10 mV; 0, the start, is off. */                               \
  X(moduleVcc, 53, "Module_VCC", stored)                                                                  \
  /* In mV: each monitor reading adds noise drawn evenly from minus to plus this much. */                 \
  X(noiseAmplitude, 57, "VCC_noise_amplitude", stored)                                                    \
  /* The readings are samples, so the frequency does not change them; a module may be sensitive to it. */ \
  X(noiseFrequencyMsb, 58, "VCC_noise_frequency_MSB", stored)                                             \
  X(noiseFrequencyLsb, 59, "VCC_noise_frequency_LSB", stored)                                             \
  X(vcc1, 64, "VCC1", voltageMonitor)                                                                     \
  X(currentSensVcc1, 65, "Current_sens_VCC1", currentMonitor)

namespace reg {
#define BOARDSIM_REGISTER_CONSTANT(constant, number, name, kind) inline constexpr std::uint16_t constant = number;
BOARDSIM_REGISTERS(BOARDSIM_REGISTER_CONSTANT)
#undef BOARDSIM_REGISTER_CONSTANT
}  // namespace reg

// The register's kind; any number, named or not.
RegisterKind registerKind(std::uint16_t number);
// The register's documented name, or nullptr for a register without one.
const char* registerName(std::uint16_t number);
// Monitors compute their readings; a frame's write leaves them as they are.
bool isMonitorRegister(std::uint16_t number);

inline constexpr std::size_t bankCount = 16;
inline constexpr std::size_t registersPerBank = 2048;
inline constexpr std::size_t eepromSize = 65536;
inline constexpr std::size_t i2cMemorySize = 256;

// Byte 0 of the reply to a frame the board does not understand.
inline constexpr std::uint8_t unknownFrameReply = 0xEE;
// The one-byte reply to an I2C write packet.
inline constexpr std::uint8_t i2cAck = 0x00;
inline constexpr std::uint8_t i2cNoDevice = 0xFF;

// SFP-style module memories: 8-bit bus addresses, bit 0 (read/write) ignored.
inline constexpr std::array<std::uint8_t, 2> defaultI2cDevices{0xA0, 0xA2};

// An I2C device as the board starts with it.
struct I2cDeviceSetup {
    std::uint8_t address;             // 8-bit bus address, bit 0 ignored
    std::vector<std::uint8_t> image;  // the first bytes of its memory, at most 256; the rest are zero
};

// What the board measures, set by whoever runs the emulator.
struct ModelSettings {
    std::uint16_t loadMilliamps = 100;  // read by the current monitors while the supply is on
    std::uint16_t temperature = 25;     // read by the Temperature register, degrees Celsius
};

enum class FrameKind { registerRead, registerWrite, i2cRead, i2cWrite, unknown };

class BoardModel {
public:
    using Eeprom = std::array<std::uint8_t, eepromSize>;

    using I2cMemory = std::array<std::uint8_t, i2cMemorySize>;

    explicit BoardModel(std::uint64_t noiseSeed, std::span<const std::uint8_t> i2cDeviceAddresses = defaultI2cDevices);
    BoardModel(std::uint64_t noiseSeed, std::span<const I2cDeviceSetup> i2cDevices);

    // Applies one frame and appends the board's reply to it to `reply`.
    FrameKind answer(const CommandFrame& frame, std::vector<std::uint8_t>& reply);

    // Register access as a frame makes it; bank 0 to 15, number 0 to 2047.
    std::uint16_t readRegister(std::size_t bank, std::uint16_t number);
    void writeRegister(std::size_t bank, std::uint16_t number, std::uint16_t value);
    // What the next frame would read, without drawing a noise sample: that
    // frame still reads the same value.
    std::uint16_t peekRegister(std::size_t bank, std::uint16_t number);

    const ModelSettings& settings() const { return settings_; }
    void setSettings(const ModelSettings& settings) { settings_ = settings; }

    // A fresh EEPROM reads 0xFF everywhere, as an erased one does.
    const Eeprom& eeprom() const;
    void loadEeprom(const Eeprom& content);
    // Writes bytes from an address on; the caller keeps them within the 64 KiB.
    void writeEeprom(std::size_t address, std::span<const std::uint8_t> bytes);
    // True once after every change of the EEPROM's content.
    bool takeEepromChange();

    // The devices' addresses (bit 0 clear), in the order they were given,
    // a module's among them while it is in.
    std::vector<std::uint8_t> i2cDeviceAddresses() const;
    // The memory of the device at an address (bit 0 ignored), or nullptr when none is there.
    I2cMemory* i2cMemory(std::uint8_t addressByte);
    // Writes bytes of a device's memory as a frame would (a module takes only what it lets be written).
    void writeI2cMemory(std::uint8_t addressByte, std::size_t at, std::span<const std::uint8_t> bytes);

    // Plugs a module in at 0xA0 (and 0xA2 for an SFP), in place of the plain
    // devices there. While it is pulled out, its addresses read 0xFF.
    void fitModule(const ModuleSetup& setup);
    // The module, or nullptr when the board has none.
    ModuleModel* module() { return module_.get(); }
    // What the module measures now, without drawing a noise sample.
    ModuleReadings peekModuleReadings();
    // Seconds since the board was made: the clock of a module's state machine.
    double seconds() const;

private:
    using Bank = std::array<std::uint16_t, registersPerBank>;
    struct I2cDevice {
        std::uint8_t address;
        I2cMemory memory{};
        std::uint8_t writePointer = 0;
        bool transferOpen = false;
        bool ofModule = false;
    };

    void answerRegister(const CommandFrame& frame, std::vector<std::uint8_t>& reply, bool& isWrite);
    bool answerI2c(const CommandFrame& frame, std::vector<std::uint8_t>& reply);
    std::uint16_t monitorReading(std::size_t bank, std::uint16_t number);
    double moduleMilliamps(std::size_t bank, std::uint16_t number, double setVolts) const;
    void switchSupply(bool on);
    double noiseVolts(std::size_t bank);
    std::uint16_t stored(std::size_t bank, std::uint16_t number) const;
    I2cDevice* findDevice(std::uint8_t addressByte);
    ModuleInputs moduleInputs(bool withNoise);
    void renderModule(I2cDevice& device);
    Eeprom& writableEeprom();

    // Banks and the EEPROM are allocated on first write, so that a thousand
    // idle boards cost little memory.
    std::array<std::unique_ptr<Bank>, bankCount> banks_;
    std::unique_ptr<Eeprom> eeprom_;
    bool eepromChanged_ = false;
    std::vector<I2cDevice> i2cDevices_;
    std::unique_ptr<ModuleModel> module_;
    ModelSettings settings_;
    std::uint64_t noiseState_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    double poweredAt_ = 0;  // when bank 0's supply last came on, on the board's clock
};

}  // namespace boardsim

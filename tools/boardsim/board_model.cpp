/*
 * Turns each command frame into the board's reply by running it against register banks, an EEPROM
 * and I2C device memories. answer() picks the path by the command byte and appends to the caller's
 * buffer, falling back to an unknown-frame reply. Monitor registers are computed from the bank's
 * supply setpoint, the load and noise, and a fitted module's memory is rendered from those same
 * readings before a frame reaches it. One noise state feeds every sample, so the order of reads
 * decides the values they return, and the peek methods avoid advancing it.
 */
#include "boardsim/board_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace boardsim {
namespace {

struct NamedRegister {
    std::uint16_t number;
    const char* name;
    RegisterKind kind;
};

constexpr NamedRegister namedRegisters[] = {
#define BOARDSIM_REGISTER_ENTRY(constant, number, name, kind) {number, name, RegisterKind::kind},
    BOARDSIM_REGISTERS(BOARDSIM_REGISTER_ENTRY)
#undef BOARDSIM_REGISTER_ENTRY
};

// Every register's kind by its number, so that a frame costs one look-up.
constexpr auto registerKinds = [] {
    std::array<RegisterKind, registersPerBank> kinds{};
    kinds.fill(RegisterKind::stored);
    // This runs at compile time, so a table entry numbered at or past registersPerBank fails the
    // build instead of writing outside the array.
    for (const NamedRegister& named : namedRegisters) kinds[named.number] = named.kind;
    return kinds;
}();

// Rounds to nearest and saturates at the ends of 16 bits: 3.3 V as 3.3 * 256 = 844.8 becomes 845,
// and a current of 70000 mA reads 65535.
std::uint16_t toRegister(double value) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L));
}

// Steps the state by a fixed amount and returns a scrambled copy of it. The state is the
// generator's whole memory, so putting an earlier value back replays the same samples.
std::uint64_t splitMix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Factory network settings of bank 0: 192.168.1.10, mask 255.255.255.0,
// gateway 192.168.1.1 (low word a | b << 8, high word c | d << 8).
constexpr std::pair<std::uint16_t, std::uint16_t> networkDefaults[] = {
    {reg::ethIpLsb, 0xA8C0},   {reg::ethIpMsb, 0x0A01},      {reg::ethMaskLsb, 0xFFFF},
    {reg::ethMaskMsb, 0x00FF}, {reg::ethGatewayLsb, 0xA8C0}, {reg::ethGatewayMsb, 0x0101},
};

// The data bytes that fit between the data offset and the end of a frame; the limit for a write
// packet's count byte, which can claim more.
constexpr std::size_t i2cMaxWriteBytes = commandFrameSize - frameOffset::i2cData;

}  // namespace

RegisterKind registerKind(std::uint16_t number) {
    return number < registerKinds.size() ? registerKinds[number] : RegisterKind::stored;
}

bool isMonitorRegister(std::uint16_t number) {
    const RegisterKind kind = registerKind(number);
    return kind == RegisterKind::temperature || kind == RegisterKind::voltageMonitor ||
           kind == RegisterKind::currentMonitor;
}

const char* registerName(std::uint16_t number) {
    for (const auto& named : namedRegisters)
        if (named.number == number) return named.name;
    return nullptr;
}

// Delegates with no devices so that bank 0 is set up in one place, then adds devices with zeroed
// memory. Clearing bit 0 makes 0xA1 and 0xA0 the same device, as findDevice expects.
BoardModel::BoardModel(std::uint64_t noiseSeed, std::span<const std::uint8_t> i2cDeviceAddresses)
    : BoardModel(noiseSeed, std::span<const I2cDeviceSetup>{}) {
    for (const std::uint8_t address : i2cDeviceAddresses)
        i2cDevices_.push_back(I2cDevice{.address = static_cast<std::uint8_t>(address & 0xFE)});
}

BoardModel::BoardModel(std::uint64_t noiseSeed, std::span<const I2cDeviceSetup> i2cDevices) : noiseState_(noiseSeed) {
    // Bank 0 exists from the start because it has values other than 0; the other banks read as 0
    // through stored() until their first write.
    banks_[0] = std::make_unique<Bank>();
    for (const auto& [number, value] : networkDefaults) (*banks_[0])[number] = value;
    for (const I2cDeviceSetup& setup : i2cDevices) {
        I2cDevice& device =
            i2cDevices_.emplace_back(I2cDevice{.address = static_cast<std::uint8_t>(setup.address & 0xFE)});
        // A longer image is cut at 256 bytes, and a shorter one leaves the rest of the memory
        // zero.
        std::copy_n(setup.image.begin(), std::min(setup.image.size(), i2cMemorySize), device.memory.begin());
    }
}

FrameKind BoardModel::answer(const CommandFrame& frame, std::vector<std::uint8_t>& reply) {
    const std::uint8_t command = frame[frameOffset::command];
    if (command == commandByte::registerAccess) {
        bool isWrite = false;
        answerRegister(frame, reply, isWrite);
        return isWrite ? FrameKind::registerWrite : FrameKind::registerRead;
    }
    // When answerI2c returns false it has appended nothing, so the unknown reply below is the
    // frame's only reply.
    if (command == commandByte::i2c && answerI2c(frame, reply))
        return frame[frameOffset::i2cDirection] == i2cDirection::write ? FrameKind::i2cWrite : FrameKind::i2cRead;
    reply.insert(reply.end(), {unknownFrameReply, command, 0x00});
    return FrameKind::unknown;
}

// A register frame is answered with 0xF0 and the register's value after the
// access, low byte first: a write reads back what it left.
void BoardModel::answerRegister(const CommandFrame& frame, std::vector<std::uint8_t>& reply, bool& isWrite) {
    const RegisterAddress address = registerAddressOf(frame);
    isWrite = address.write;
    if (isWrite) writeRegister(address.bank, address.number, wordAt(frame, frameOffset::registerValue));
    // The reply goes after whatever the buffer already holds. The span must be taken after the
    // resize, which may move the storage.
    const std::size_t start = reply.size();
    reply.resize(start + registerReplySize);
    const std::span answered = std::span(reply).subspan(start);
    answered[replyOffset::command] = commandByte::registerAccess;
    // Reading back through readRegister means that a write to a monitor is answered with its
    // current reading, not with the value sent.
    putWord(answered, replyOffset::registerValue, readRegister(address.bank, address.number));
}

// False for a frame whose direction byte is neither 0 (write) nor 1 (read).
bool BoardModel::answerI2c(const CommandFrame& frame, std::vector<std::uint8_t>& reply) {
    const std::uint8_t direction = frame[frameOffset::i2cDirection];
    const std::uint8_t count = frame[frameOffset::i2cCount];
    const std::uint8_t offset = frame[frameOffset::i2cOffset];
    I2cDevice* device = findDevice(frame[frameOffset::i2cDeviceAddress]);
    // Rendering comes before either direction is handled: a read then returns current
    // measurements, and a write changes only its own bytes in an up-to-date memory before absorb
    // sees it.
    if (device && device->ofModule) renderModule(*device);
    if (direction == i2cDirection::read) {
        // A count of 0 is still answered with one byte.
        const std::size_t replyBytes = std::max<std::size_t>(count, 1);
        // Addresses wrap within the 256 bytes: offset 250 with count 10 reads 250 to 255, then 0
        // to 3. With no device the reply has the same length, filled with 0xFF.
        for (std::size_t i = 0; i < replyBytes; ++i)
            reply.push_back(device ? device->memory[(offset + i) % i2cMemorySize] : i2cNoDevice);
        if (device && device->ofModule) module_->noteRead(device->address, offset, replyBytes);
        return true;
    }
    if (direction != i2cDirection::write) return false;
    if (device) {
        const bool firstPacket = frame[frameOffset::i2cFirstPacketFlag] != 0;
        const bool lastPacket = frame[frameOffset::i2cLastPacketFlag] != 0;
        // While a transfer is open, later packets continue at the pointer and their own offset is
        // ignored. A packet without the first flag still starts at its offset when no transfer is
        // open.
        if (firstPacket || !device->transferOpen) device->writePointer = offset;
        const std::size_t n = std::min<std::size_t>(count, i2cMaxWriteBytes);
        // The pointer is 8 bits wide, so it wraps at the end of the memory: four bytes from 254
        // land at 254, 255, 0 and 1.
        for (std::size_t i = 0; i < n; ++i) device->memory[device->writePointer++] = frame[frameOffset::i2cData + i];
        device->transferOpen = !lastPacket;
        if (device->ofModule) module_->absorb(device->address, device->memory);
    }
    reply.push_back(device ? i2cAck : i2cNoDevice);
    return true;
}

std::uint16_t BoardModel::readRegister(std::size_t bank, std::uint16_t number) {
    if (isMonitorRegister(number)) return monitorReading(bank, number);
    // The address register is the bank's own but the EEPROM is shared by all banks. Any 16-bit
    // address falls within its 65536 bytes.
    if (registerKind(number) == RegisterKind::eepromData) return eeprom()[stored(bank, reg::eepromAddress)];
    return stored(bank, number);
}

std::uint16_t BoardModel::peekRegister(std::size_t bank, std::uint16_t number) {
    // Takes a real reading, then puts the noise state back, so the sample drawn here is drawn
    // again by the next read.
    const std::uint64_t noiseBefore = noiseState_;
    const std::uint16_t value = readRegister(bank, number);
    noiseState_ = noiseBefore;
    return value;
}

void BoardModel::writeRegister(std::size_t bank, std::uint16_t number, std::uint16_t value) {
    if (isMonitorRegister(number)) return;
    if (registerKind(number) == RegisterKind::eepromData) {
        const std::uint16_t address = stored(bank, reg::eepromAddress);
        const auto byte = static_cast<std::uint8_t>(value & 0xFF);
        // Writing the byte already there neither allocates the EEPROM nor reports a change.
        if (eeprom()[address] != byte) {
            writableEeprom()[address] = byte;
            eepromChanged_ = true;
        }
        return;
    }
    if (!banks_[bank]) banks_[bank] = std::make_unique<Bank>();
    // This must come before the store, while stored() still gives the old setpoint. Only a change
    // between zero and nonzero counts: 0 to 330 switches the supply on, 330 to 350 does nothing
    // here.
    if (bank == 0 && number == reg::moduleVcc && (value != 0) != (stored(0, number) != 0)) switchSupply(value != 0);
    (*banks_[bank])[number] = value;
}

// Bank 0's supply, the module's, went on or off.
void BoardModel::switchSupply(bool on) {
    const double now = seconds();
    // Recorded even without a module, since the inrush current of one fitted later is also
    // reckoned from this time.
    if (on) poweredAt_ = now;
    if (module_) module_->supplySwitched(now);
}

// Voltages in volts with eight fractional bits; currents follow the load as
// a resistor would, so noise on the supply shows on both.
std::uint16_t BoardModel::monitorReading(std::size_t bank, std::uint16_t number) {
    const RegisterKind kind = registerKind(number);
    if (kind == RegisterKind::temperature) return settings_.temperature;
    // The setpoint counts 10 mV steps, so 330 is 3.30 V.
    const double setVolts = stored(bank, reg::moduleVcc) / 100.0;
    // A supply that is off reads 0 whatever the noise amplitude. Returning here also keeps the
    // divisions by setVolts below valid and draws no noise sample.
    if (setVolts == 0.0) return 0;
    // Noise larger than the setpoint could take the voltage below zero, so it stops at 0.
    const double volts = std::max(setVolts + noiseVolts(bank), 0.0);
    if (kind == RegisterKind::voltageMonitor) return toRegister(volts * 256.0);
    // A load of 100 mA at a 3.3 V setpoint reads 105 when noise lifts the supply to 3.465 V.
    return toRegister((settings_.loadMilliamps + moduleMilliamps(bank, number, setVolts)) * volts / setVolts);
}

// A module that draws power (a CMIS module, more once it is ready) adds its
// current to the main supply's, in bank 0 where it sits, and for a while
// after the supply came on the current that charges its capacitors.
double BoardModel::moduleMilliamps(std::size_t bank, std::uint16_t number, double setVolts) const {
    if (bank != 0 || number != reg::currentSens || !module_ || !module_->state().present) return 0;
    const double now = seconds();
    // Watts become mA at the setpoint, 1.5 W at 3.3 V being about 455 mA; the caller then scales
    // the sum by the noisy voltage. setVolts is nonzero because monitorReading returns early on 0.
    return module_->watts(now) / setVolts * 1000.0 + module_->inrushMilliamps(now - poweredAt_);
}

// Uniform in plus or minus the amplitude, which the register holds in mV.
double BoardModel::noiseVolts(std::size_t bank) {
    const std::uint16_t amplitudeMillivolts = stored(bank, reg::noiseAmplitude);
    if (amplitudeMillivolts == 0) return 0.0;
    // The top 53 bits, as many as a double holds exactly, give a value from 0 up to but not
    // including 1. With amplitude 50, a unit of 0.75 yields 0.5 * 50 / 1000 = 0.025 V.
    const double unit = static_cast<double>(splitMix64(noiseState_) >> 11) * 0x1.0p-53;
    return (2.0 * unit - 1.0) * amplitudeMillivolts / 1000.0;
}

std::uint16_t BoardModel::stored(std::size_t bank, std::uint16_t number) const {
    return banks_[bank] ? (*banks_[bank])[number] : 0;
}

std::vector<std::uint8_t> BoardModel::i2cDeviceAddresses() const {
    std::vector<std::uint8_t> addresses;
    for (const auto& device : i2cDevices_)
        if (!device.ofModule || module_->state().present) addresses.push_back(device.address);
    return addresses;
}

// The pointer refers into i2cDevices_, so fitModule may invalidate it. A module's memory is
// rendered once, at this call, and changes made through the pointer are not passed to absorb as
// writeI2cMemory does.
BoardModel::I2cMemory* BoardModel::i2cMemory(std::uint8_t addressByte) {
    I2cDevice* device = findDevice(addressByte);
    if (device && device->ofModule) renderModule(*device);
    return device ? &device->memory : nullptr;
}

// Does nothing when no device answers. Unlike a frame's write it does not wrap, so the caller
// keeps at plus the number of bytes within 256.
void BoardModel::writeI2cMemory(std::uint8_t addressByte, std::size_t at, std::span<const std::uint8_t> bytes) {
    I2cDevice* device = findDevice(addressByte);
    if (!device) return;
    if (device->ofModule) renderModule(*device);
    std::copy(bytes.begin(), bytes.end(), device->memory.begin() + static_cast<std::ptrdiff_t>(at));
    if (device->ofModule) module_->absorb(device->address, device->memory);
}

// A module that is pulled out answers at none of its addresses.
BoardModel::I2cDevice* BoardModel::findDevice(std::uint8_t addressByte) {
    const auto address = static_cast<std::uint8_t>(addressByte & 0xFE);
    for (auto& device : i2cDevices_)
        if (device.address == address) return device.ofModule && !module_->state().present ? nullptr : &device;
    return nullptr;
}

void BoardModel::fitModule(const ModuleSetup& setup) {
    module_ = std::make_unique<ModuleModel>(setup);
    const std::vector<std::uint8_t> taken = module_->addresses();
    // Plain devices at the module's addresses go first, because findDevice returns the first match
    // and would otherwise keep finding them.
    std::erase_if(i2cDevices_, [&](const I2cDevice& device) {
        return std::find(taken.begin(), taken.end(), device.address) != taken.end();
    });
    // module_ is set before any device is marked ofModule, which is why code that sees the mark
    // uses module_ without a null check.
    for (const std::uint8_t address : taken) i2cDevices_.push_back(I2cDevice{.address = address, .ofModule = true});
}

// The module's supply is the board's bank 0 supply with its noise; its
// temperature follows the board's, its bias the board's load.
ModuleInputs BoardModel::moduleInputs(bool withNoise) {
    ModuleInputs inputs;
    inputs.supplyVolts = (withNoise ? readRegister(0, reg::vcc) : peekRegister(0, reg::vcc)) / 256.0;
    inputs.boardCelsius = settings_.temperature;
    inputs.loadMilliamps = settings_.loadMilliamps;
    inputs.seconds = seconds();
    inputs.noiseMillivolts = stored(0, reg::noiseAmplitude);
    // The two registers form one 32-bit number: 1 in the high word and 0x86A0 in the low one give
    // 100000.
    inputs.noiseHertz =
        static_cast<double>(std::uint32_t{stored(0, reg::noiseFrequencyMsb)} << 16 | stored(0, reg::noiseFrequencyLsb));
    // These samples are drawn even at amplitude 0, so each rendering moves the noise sequence on
    // for the monitors too.
    if (withNoise)
        for (double& noise : inputs.noise)
            noise = 2.0 * (static_cast<double>(splitMix64(noiseState_) >> 11) * 0x1.0p-53) - 1.0;
    return inputs;
}

void BoardModel::renderModule(I2cDevice& device) { module_->render(device.address, device.memory, moduleInputs(true)); }

double BoardModel::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// Needs a fitted module; check that module() is not null before calling.
ModuleReadings BoardModel::peekModuleReadings() { return module_->measure(moduleInputs(false)); }

const BoardModel::Eeprom& BoardModel::eeprom() const {
    // One erased image serves every board that has no EEPROM of its own yet, so reading never
    // allocates.
    static const Eeprom erased = [] {
        Eeprom bytes;
        bytes.fill(0xFF);
        return bytes;
    }();
    return eeprom_ ? *eeprom_ : erased;
}

BoardModel::Eeprom& BoardModel::writableEeprom() {
    // The first write starts from a copy of the erased image, so the bytes it does not touch still
    // read 0xFF.
    if (!eeprom_) eeprom_ = std::make_unique<Eeprom>(eeprom());
    return *eeprom_;
}

// Leaves eepromChanged_ alone, so loaded content is not reported as a change.
void BoardModel::loadEeprom(const Eeprom& content) { writableEeprom() = content; }

void BoardModel::writeEeprom(std::size_t address, std::span<const std::uint8_t> bytes) {
    // Identical content returns early, without allocating or marking a change. The range must lie
    // within the EEPROM, as nothing here wraps or cuts it.
    if (std::equal(bytes.begin(), bytes.end(), eeprom().begin() + static_cast<std::ptrdiff_t>(address))) return;
    std::copy(bytes.begin(), bytes.end(), writableEeprom().begin() + static_cast<std::ptrdiff_t>(address));
    eepromChanged_ = true;
}

// Reads and clears the flag together, so several writes between two calls are reported as one
// change.
bool BoardModel::takeEepromChange() { return std::exchange(eepromChanged_, false); }

}  // namespace boardsim

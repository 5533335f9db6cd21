// Supply and port controls: short sequences of register writes.
#include <cmath>

#include "boardlink.h"
#include "link/argument_check.h"
#include "registers/register_access.h"

namespace {

using boardlink::BoardRegister;

// A selection above 2 is not refused here: it becomes 0, and SetPower sends that 0 to the
// register.
std::uint16_t supplyForSelection(std::uint16_t powerSelection) {
    switch (powerSelection) {
        case 0:
            return 315;
        case 1:
            return 330;
        case 2:
            return 345;
        default:
            return 0;
    }
}

// Below 0 a supply value would wrap to the register's highest setting.
bool supplyInRange(float voltage) {
    if (!std::isfinite(voltage)) return false;
    // The limits apply to the whole part, the same number that is later cast: -0.5 and 65535.9
    // pass, as 0 and 65535, while -1 and 65536 are refused.
    const float truncated = std::trunc(voltage);
    return truncated >= 0.0F && truncated <= 65535.0F;
}

// One register write, the whole of the call.
bool writeOne(uint16_t linkIndex, uint8_t bank, BoardRegister reg, std::uint16_t value) {
    if (boardlink::refuseLinkNumber(linkIndex)) return false;
    boardlink::LinkCall call(linkIndex);
    return boardlink::writeRegister(call, bank, reg, value);
}

}  // namespace

extern "C" {

BOARDLINK_API bool SetPort(uint16_t linkIndex, uint8_t bank, uint16_t portValue) {
    return writeOne(linkIndex, bank, BoardRegister::Port, portValue);
}

BOARDLINK_API bool GetPort(uint16_t linkIndex, uint8_t bank, uint16_t* portValue) {
    // Both checks come before the LinkCall, so a refused call sends nothing.
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(portValue)) return false;
    boardlink::LinkCall call(linkIndex);
    uint16_t tempUShort = 0;
    // The caller's variable is overwritten even when the read fails; the result alone tells
    // whether the value counts.
    const bool result = boardlink::readRegister(call, bank, BoardRegister::Port, tempUShort);
    *portValue = tempUShort;
    return result;
}

BOARDLINK_API bool SetPower(uint16_t linkIndex, uint8_t bank, uint16_t powerSelection) {
    return writeOne(linkIndex, bank, BoardRegister::Module_VCC, supplyForSelection(powerSelection));
}

BOARDLINK_API bool Set_Module_VCC(uint16_t linkIndex, uint8_t bank, float voltage) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseArgument(!supplyInRange(voltage))) return false;
    // The argument is the register setting itself, with its fraction cut off: 330 is written as
    // 330, but 3.3 as 3.
    const auto voltageint = static_cast<std::uint16_t>(std::trunc(voltage));
    return writeOne(linkIndex, bank, BoardRegister::Module_VCC, voltageint);
}

BOARDLINK_API bool Set_VCC_noise_amplitude(uint16_t linkIndex, uint8_t bank, uint16_t amplitude) {
    return writeOne(linkIndex, bank, BoardRegister::VCC_noise_amplitude, amplitude);
}

BOARDLINK_API bool Set_VCC_noise_frequency(uint16_t linkIndex, uint8_t bank, uint32_t frequency) {
    if (boardlink::refuseLinkNumber(linkIndex)) return false;
    // The frequency spans two 16-bit registers: 0x12345 goes out as 1 in the MSB register and
    // 0x2345 in the LSB register.
    const auto msb = static_cast<std::uint16_t>(frequency >> 16);
    const auto lsb = static_cast<std::uint16_t>(frequency & 0xFFFF);
    boardlink::LinkCall call(linkIndex);
    // Unlike a chain of &&, this sends the second half even when the first write fails. Both
    // halves use one LinkCall.
    boardlink::platform::FirstFailure failure;
    failure.note(boardlink::writeRegister(call, bank, BoardRegister::VCC_noise_frequency_MSB, msb));
    failure.note(boardlink::writeRegister(call, bank, BoardRegister::VCC_noise_frequency_LSB, lsb));
    return failure.result();
}

}  // extern "C"

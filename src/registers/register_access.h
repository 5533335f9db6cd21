// One register command: frame 0xF0 with the register address word in bytes 4
// and 5 and, for a write, the value in bytes 6 and 7; the board answers a read
// with the value in reply bytes 1 and 2.
#pragma once

#include <cstdint>

#include "link/link_call.h"
#include "register_map.h"

namespace boardlink {

bool writeRegister(LinkCall& call, std::uint16_t bank, std::uint16_t registerNumber, std::uint16_t value);
// Stores the value from the reply buffer whether or not the exchange succeeded.
bool readRegister(LinkCall& call, std::uint16_t bank, std::uint16_t registerNumber, std::uint16_t& value);

inline bool writeRegister(LinkCall& call, std::uint16_t bank, BoardRegister reg, std::uint16_t value) {
    return writeRegister(call, bank, static_cast<std::uint16_t>(reg), value);
}
inline bool readRegister(LinkCall& call, std::uint16_t bank, BoardRegister reg, std::uint16_t& value) {
    return readRegister(call, bank, static_cast<std::uint16_t>(reg), value);
}

}  // namespace boardlink

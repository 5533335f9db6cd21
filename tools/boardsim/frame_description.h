// Frames and replies decoded for a person, for the trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "boardsim/frame_assembler.h"

namespace boardsim {

// "register write bank 0 reg 53 (Module_VCC) value 330 (0x014a)", "i2c read ...".
std::string describeFrame(const CommandFrame& frame);
// "3 bytes: f0 4a 01"; long replies show their first bytes and "...".
std::string describeReply(std::span<const std::uint8_t> reply);

}  // namespace boardsim

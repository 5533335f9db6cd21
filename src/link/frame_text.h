// Request frames and replies in words, for the trace: the same words as
// boardsim's trace for the same frame, such as "register write bank 0 reg 53
// (Module_VCC) value 330 (0x014a)" and "3 bytes: f0 4a 01".
#pragma once

#include <cstdint>
#include <span>

#include "link/command_frame.h"
#include "link/line_text.h"

namespace boardlink {

// How many bytes of a reply, or of an I2C packet's data, a line shows.
inline constexpr std::size_t bytesShown = 16;

// A register's name for the line, or null for a register without one; the
// register layer, which owns the names, hands it in with its frames.
using RegisterNames = const char* (*)(std::uint16_t number);

// names may be null: the line then gives the register's number alone.
void describeRequest(LineText& line, const RequestFrame& frame, RegisterNames names);
void describeReply(LineText& line, std::span<const std::uint8_t> reply);
// What the command took from the reply buffer, whose first bytes `taken`
// holds as they stood when it took them: "value 845 (0x034d)" for a
// register read, "data 00 01 ..." for an I2C read, "-" for a write.
void describeTaken(LineText& line, const RequestFrame& frame, std::span<const std::uint8_t, bytesShown> taken);

}  // namespace boardlink

// The one request frame and the one reply buffer that every command of the
// process shares. Neither is ever cleared: a command writes only its own bytes,
// and every other byte goes out as earlier commands left it. Commands exchange
// them through a LinkCall (link/link_call.h).
#pragma once

#include <array>
#include <cstdint>

namespace boardlink {

inline constexpr int requestFrameSize = 256;
inline constexpr int replyBufferSize = 1024;

extern std::array<std::uint8_t, requestFrameSize> requestFrame;
extern std::array<std::uint8_t, replyBufferSize> replyBuffer;

inline constexpr std::uint8_t registerCommand = 0xF0;
inline constexpr std::uint8_t i2cCommand = 0xF1;

}  // namespace boardlink

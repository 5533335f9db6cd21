#include "link/command_frame.h"

namespace boardlink {

std::array<std::uint8_t, requestFrameSize> requestFrame{};
std::array<std::uint8_t, replyBufferSize> replyBuffer{};

}  // namespace boardlink

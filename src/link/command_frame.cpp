#include "link/command_frame.h"

#include "link/exchange.h"

namespace boardlink {

std::array<std::uint8_t, requestFrameSize> requestFrame{};
std::array<std::uint8_t, replyBufferSize> replyBuffer{};

bool exchangeCommandFrame(std::uint16_t linkIndex, int replyBytesNeeded) {
    return exchangeFrame(linkIndex, requestFrame.data(), requestFrameSize, replyBuffer.data(), replyBufferSize,
                         replyBytesNeeded);
}

}  // namespace boardlink

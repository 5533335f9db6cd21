#include "link/link_call.h"

#include "link/command_frame.h"
#include "link/exchange.h"

namespace boardlink {

LinkCall::LinkCall(std::uint16_t linkIndex) : slot_(linkSlot(linkIndex)) {
    if (slot_.state == SlotState::outOfStep && !reconnectLink(slot_)) {
        reconnectFailed_ = true;
        reconnectCause_ = platform::lastFailure();
    }
}

LinkCall::~LinkCall() {
    if (!lostStep_) return;
    const int cause = platform::lastFailure();
    platform::closeSocket(slot_.socket);
    slot_.socket = platform::invalidSocket;
    slot_.state = SlotState::outOfStep;
    platform::restoreFailure(cause);
}

bool LinkCall::exchange(int replyBytesNeeded) {
    if (slot_.state != SlotState::connected) {
        if (reconnectFailed_)
            platform::restoreFailure(reconnectCause_);
        else
            platform::reportFailure(platform::Failure::notConnected);
        return false;
    }
    if (exchangeFrame(slot_.socket, requestFrame.data(), requestFrameSize, replyBuffer.data(), replyBufferSize,
                      replyBytesNeeded))
        return true;
    lostStep_ = true;
    return false;
}

}  // namespace boardlink

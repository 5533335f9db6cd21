#include "link/link_call.h"

#include "link/time_limits.h"

namespace boardlink {

LinkCall::LinkCall(std::uint16_t linkIndex) : linkIndex_(linkIndex), slot_(linkSlot(linkIndex)), hold_(slot_.lock) {
    if (slot_.connection.state == SlotState::outOfStep) reconnect_.note(reconnectLink(linkIndex_, slot_.connection));
}

LinkCall::~LinkCall() {
    if (!lostStep_) return;
    const int cause = platform::lastFailure();
    LinkConnection& link = slot_.connection;
    // Abortively: the failed exchange's frame, or a later frame of the call,
    // may still be unacknowledged, and must not reach the board after the
    // call has failed.
    platform::closeSocketAbortively(link.socket);
    link.socket = platform::invalidSocket;
    link.state = SlotState::outOfStep;
    if (traceOn()) trace::closedOutOfStep(linkIndex_, link);
    platform::restoreFailure(cause);
}

bool LinkCall::exchangeOwnFrame(int replyBytesNeeded) {
    counts_ = {};
    const LinkConnection& link = slot_.connection;
    if (link.state != SlotState::connected) {
        if (reconnect_.failed()) return reconnect_.result();
        platform::reportFailure(platform::Failure::notConnected);
        return false;
    }
    if (exchangeFrame(link.socket, sent_.data(), requestFrameSize, reply_.data(), replyBufferSize, replyBytesNeeded,
                      counts_, {sendTimeoutMs(link.limits), replyTimeoutMs(link.limits)}))
        return true;
    lostStep_ = true;
    return false;
}

}  // namespace boardlink

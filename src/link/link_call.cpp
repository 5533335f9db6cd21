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
    if (exchangeOnConnection(replyBytesNeeded)) return true;
    if (counts_.foundClosed && !sentAny_) return exchangeOnNewConnection(replyBytesNeeded);
    sentAny_ = true;
    lostStep_ = true;
    return false;
}

bool LinkCall::exchangeOnConnection(int replyBytesNeeded) {
    const LinkConnection& link = slot_.connection;
    const bool exchanged =
        exchangeFrame(link.socket, sent_.data(), requestFrameSize, reply_.data(), replyBufferSize, replyBytesNeeded,
                      counts_, {sendTimeoutMs(link.limits), replyTimeoutMs(link.limits)});
    if (exchanged || !counts_.foundClosed) sentAny_ = true;
    return exchanged;
}

// The board closed the connection while the link was idle (it restarted, or
// dropped a connection that a partition had kept silent): nothing of this
// call has gone out, so connecting again and sending the frame is no resend.
bool LinkCall::exchangeOnNewConnection(int replyBytesNeeded) {
    LinkConnection& link = slot_.connection;
    platform::closeSocket(link.socket);
    link.socket = platform::invalidSocket;
    link.state = SlotState::outOfStep;
    // A reconnect that fails leaves the call with what the drop found, as
    // before: a connect cause here would pass for one of the exchange.
    const int found = platform::lastFailure();
    if (!reconnectLink(linkIndex_, link)) {
        platform::restoreFailure(found);
        reconnect_.note(false);
        return false;
    }
    if (exchangeOnConnection(replyBytesNeeded)) return true;
    sentAny_ = true;
    lostStep_ = true;
    return false;
}

}  // namespace boardlink

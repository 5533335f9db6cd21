// One exported call's use of its link. Every function that talks to a board
// opens one on its link once its arguments have been checked, and sends all
// its frames through it.
#pragma once

#include <cstdint>

#include "link/link_table.h"

namespace boardlink {

// A link that lost step in an earlier call (an exchange failed, so a late or
// surplus reply may still be on its way) is first reconnected to its board.
// Every frame of the call goes out on the same connection, even after one of
// its exchanges failed, so that a pair of writes is never left half-sent.
// When the call ends, the connection of a link that lost step in it is
// closed, so that nothing the board sends later is taken for a reply.
class LinkCall {
public:
    // For a link number that refuseLinkNumber has let through.
    explicit LinkCall(std::uint16_t linkIndex);
    ~LinkCall();
    LinkCall(const LinkCall&) = delete;
    LinkCall& operator=(const LinkCall&) = delete;

    // Sends the whole shared request frame and receives into the shared
    // reply buffer until at least replyBytesNeeded bytes are in. False, with
    // the cause left, when the link has no connection or the exchange failed.
    bool exchange(int replyBytesNeeded);

private:
    LinkSlot& slot_;
    bool reconnectFailed_ = false;
    int reconnectCause_ = 0;
    bool lostStep_ = false;
};

}  // namespace boardlink

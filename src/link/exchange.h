// One command on a connection: the request out, then the reply in, each
// within its own bound (src/link/time_limits.h). It lives apart from the
// command frame (src/link/command_frame.h) because the two meet only in
// LinkCall: this moves bytes on a socket and never looks at them, the frame
// code lays out bytes and never touches a socket.
#pragma once

#include <cstdint>

#include "platform/socket_layer.h"

namespace boardlink {

// What an exchange moved besides the frame: the bytes of its reply, and
// those that were waiting before it and belonged to no command.
// foundClosed: the drop found the connection closed or reset by the board,
// so that nothing of the frame was sent.
struct ExchangeCounts {
    std::int32_t received = 0;
    std::int32_t dropped = 0;
    bool foundClosed = false;
};

// First drops whatever bytes are waiting on the socket (a duplicate reply,
// the late tail of one, anything a board sent unasked), so that they answer
// no command; then sends count bytes, and receives into reply (at most
// capacity bytes) until replyBytesNeeded bytes are in, acknowledging each
// receive that returned data at once. Tells in counts what came, on failure
// too. A frame that goes out at once and a reply that arrives whole cost one
// receive that finds nothing waiting, one send, one receive and (on Linux)
// one setsockopt for the acknowledgement. False when more than capacity bytes were waiting, the bytes did
// not all go out, the board closed the connection, a bound ran out, or the
// reply filled the whole buffer (no reply is that long, and more may follow).
// The send bound and the reply bound are the link's (src/link/time_limits.h),
// which its socket's own waits were set to.
struct ExchangeBounds {
    int sendMs;
    int replyMs;
};
bool exchangeFrame(platform::SocketHandle socket, const std::uint8_t* bytes, std::int32_t count, std::uint8_t* reply,
                   std::int32_t capacity, std::int32_t replyBytesNeeded, ExchangeCounts& counts, ExchangeBounds bounds);

}  // namespace boardlink

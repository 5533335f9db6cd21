// One command on a connection: the request out, then the reply in, each
// within its own bound (src/link/time_limits.h). It lives apart from the
// command frame (src/link/command_frame.h) because the two meet only in
// LinkCall: this moves bytes on a socket and never looks at them, the frame
// code lays out bytes and never touches a socket.
#pragma once

#include <cstdint>

#include "platform/socket_layer.h"

namespace boardlink {

// Sends count bytes on the socket, then receives into reply (at most
// capacity bytes) until replyBytesNeeded bytes are in, and tells in received
// how many came, on failure too. A frame that goes out at once and a reply
// that arrives whole cost one send and one receive. False when the bytes did
// not all go out, the board closed the connection, a bound ran out, or the
// reply filled the whole buffer (no reply is that long, and more may follow).
bool exchangeFrame(platform::SocketHandle socket, const std::uint8_t* bytes, std::int32_t count, std::uint8_t* reply,
                   std::int32_t capacity, std::int32_t replyBytesNeeded, std::int32_t& received);

}  // namespace boardlink

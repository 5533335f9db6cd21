// One command on a link: the request out with one send, the reply in.
#pragma once

#include <cstdint>

namespace boardlink {

// Sends count bytes on the link's socket, then receives into reply (at most
// capacity bytes) until replyBytesNeeded bytes are in; a reply that arrives
// whole costs one receive. False when the link names no connected socket, the
// bytes did not all go out, the board closed the connection, or the wait ran out.
bool exchangeFrame(std::uint16_t linkIndex, const std::uint8_t* bytes, std::int32_t count, std::uint8_t* reply,
                   std::int32_t capacity, std::int32_t replyBytesNeeded);

}  // namespace boardlink

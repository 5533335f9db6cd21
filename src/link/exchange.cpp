#include "link/exchange.h"

#include <algorithm>

#include "link/link_table.h"
#include "platform/socket_layer.h"

namespace boardlink {

bool exchangeFrame(std::uint16_t linkIndex, const std::uint8_t* bytes, std::int32_t count, std::uint8_t* reply,
                   std::int32_t capacity, std::int32_t replyBytesNeeded) {
    const platform::SocketHandle socket = connectedSocket(linkIndex);
    if (socket == platform::invalidSocket) return false;
    if (!platform::sendAll(socket, bytes, static_cast<std::size_t>(count))) return false;

    const std::int32_t needed = std::clamp(replyBytesNeeded, 1, capacity);
    std::int32_t received = 0;
    while (received < needed) {
        const long n = platform::receiveSome(socket, reply + received, static_cast<std::size_t>(capacity - received));
        if (n < 0) return false;
        if (n == 0) {
            platform::reportFailure(platform::Failure::connectionClosed);
            return false;
        }
        received += static_cast<std::int32_t>(n);
    }
    return true;
}

}  // namespace boardlink

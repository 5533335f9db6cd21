#include "link/link_table.h"

#include <array>

#include "link/argument_check.h"
#include "link/time_limits.h"

namespace boardlink {

namespace {

// Zero is the empty state, so the table starts empty without any work at
// load; descriptor 0 stays a valid socket.
enum class SlotState : std::uint8_t { empty, invalidHandle, unconnected, connected };

struct LinkSlot {
    SlotState state;
    platform::SocketHandle socket;
};

std::array<LinkSlot, linkCount> linkTable{};

bool holdsSocket(const LinkSlot& slot) {
    return slot.state == SlotState::unconnected || slot.state == SlotState::connected;
}

}  // namespace

platform::SocketHandle connectedSocket(std::uint16_t linkIndex) {
    if (refuseLinkNumber(linkIndex)) return platform::invalidSocket;
    const LinkSlot& slot = linkTable[linkIndex];
    if (slot.state != SlotState::connected) {
        platform::reportFailure(platform::Failure::notConnected);
        return platform::invalidSocket;
    }
    return slot.socket;
}

bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port) {
    if (refuseLinkNumber(linkIndex)) return false;
    platform::startSockets();

    LinkSlot& slot = linkTable[linkIndex];
    const LinkSlot displaced = slot;
    const platform::SocketHandle socket = platform::openStreamSocket();
    const int creationCause = platform::lastFailure();
    slot = {socket == platform::invalidSocket ? SlotState::invalidHandle : SlotState::unconnected, socket};
    if (holdsSocket(displaced)) platform::closeSocket(displaced.socket);
    if (socket == platform::invalidSocket) {
        platform::restoreFailure(creationCause);
        return false;
    }

    std::uint32_t boardAddress = 0;
    if (refuseNull(address)) return false;
    if (!platform::parseAddress(address, boardAddress)) return false;
    if (!platform::bindAnyLocal(socket)) return false;
    if (!platform::connectTo(socket, boardAddress, port, connectTimeoutMs, replyTimeoutMs)) return false;
    slot.state = SlotState::connected;
    return true;
}

bool closeLink(std::uint16_t linkIndex) {
    if (refuseLinkNumber(linkIndex)) return false;
    LinkSlot& slot = linkTable[linkIndex];
    const LinkSlot closing = slot;
    slot = {};
    if (!holdsSocket(closing)) {
        platform::reportFailure(platform::Failure::notConnected);
        return false;
    }
    return platform::closeSocket(closing.socket);
}

}  // namespace boardlink

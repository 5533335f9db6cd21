#include "link/link_table.h"

#include <array>

#include "link/time_limits.h"

namespace boardlink {

namespace {

std::array<LinkSlot, linkCount> linkTable{};

bool holdsSocket(const LinkSlot& slot) {
    return slot.state == SlotState::unconnected || slot.state == SlotState::connected;
}

bool connectToBoard(const LinkSlot& slot) {
    return platform::bindAnyLocal(slot.socket) &&
           platform::connectTo(slot.socket, slot.address, slot.port, connectTimeoutMs, sendTimeoutMs, replyTimeoutMs);
}

}  // namespace

LinkSlot& linkSlot(std::uint16_t linkIndex) { return linkTable[linkIndex]; }

bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port) {
    // A refused argument leaves the slot, and the connection in it, as they were.
    if (refuseLinkNumber(linkIndex) || refuseNull(address)) return false;
    platform::startSockets();
    std::uint32_t boardAddress = 0;
    if (!platform::parseAddress(address, boardAddress)) return false;

    LinkSlot& slot = linkTable[linkIndex];
    const LinkSlot displaced = slot;
    slot = {SlotState::unconnected, platform::openStreamSocket(), boardAddress, port};
    const int creationCause = platform::lastFailure();
    if (holdsSocket(displaced)) platform::closeSocket(displaced.socket);
    if (slot.socket == platform::invalidSocket) {
        slot.state = SlotState::invalidHandle;
        platform::restoreFailure(creationCause);
        return false;
    }
    if (!connectToBoard(slot)) return false;
    slot.state = SlotState::connected;
    return true;
}

bool closeLink(std::uint16_t linkIndex) {
    if (refuseLinkNumber(linkIndex)) return false;
    LinkSlot& slot = linkTable[linkIndex];
    const LinkSlot closing = slot;
    slot = {};
    if (closing.state == SlotState::outOfStep) return true;  // its connection is closed already
    if (!holdsSocket(closing)) {
        platform::reportFailure(platform::Failure::notConnected);
        return false;
    }
    return platform::closeSocket(closing.socket);
}

bool reconnectLink(LinkSlot& slot) {
    slot.socket = platform::openStreamSocket();
    if (slot.socket == platform::invalidSocket) return false;
    if (connectToBoard(slot)) {
        slot.state = SlotState::connected;
        return true;
    }
    const int cause = platform::lastFailure();
    platform::closeSocket(slot.socket);
    slot.socket = platform::invalidSocket;
    platform::restoreFailure(cause);
    return false;
}

}  // namespace boardlink

#include "link/link_table.h"

#include <array>
#include <mutex>

#include "link/argument_check.h"
#include "link/time_limits.h"

namespace boardlink {

namespace {

constinit std::array<LinkSlot, linkCount> linkTable{};

bool holdsSocket(const LinkConnection& link) {
    return link.state == SlotState::unconnected || link.state == SlotState::connected;
}

bool connectToBoard(const LinkConnection& link) {
    return platform::bindAnyLocal(link.socket) &&
           platform::connectTo(link.socket, link.address, link.port, connectTimeoutMs, sendTimeoutMs, replyTimeoutMs);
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
    const std::lock_guard hold(slot.lock);
    LinkConnection& link = slot.connection;
    const LinkConnection displaced = link;
    link = {SlotState::unconnected, platform::openStreamSocket(), boardAddress, port};
    platform::FirstFailure creation;
    creation.note(link.socket != platform::invalidSocket);
    if (holdsSocket(displaced)) platform::closeSocket(displaced.socket);
    if (!creation.result()) {
        link.state = SlotState::invalidHandle;
        return false;
    }
    if (!connectToBoard(link)) return false;
    link.state = SlotState::connected;
    return true;
}

bool closeLink(std::uint16_t linkIndex) {
    if (refuseLinkNumber(linkIndex)) return false;
    LinkSlot& slot = linkTable[linkIndex];
    const std::lock_guard hold(slot.lock);
    const LinkConnection closing = slot.connection;
    slot.connection = {};
    if (closing.state == SlotState::outOfStep) return true;  // its connection is closed already
    if (!holdsSocket(closing)) {
        platform::reportFailure(platform::Failure::notConnected);
        return false;
    }
    return platform::closeSocket(closing.socket);
}

bool reconnectLink(LinkConnection& link) {
    link.socket = platform::openStreamSocket();
    if (link.socket == platform::invalidSocket) return false;
    platform::FirstFailure connection;
    if (connection.note(connectToBoard(link))) {
        link.state = SlotState::connected;
        return true;
    }
    platform::closeSocket(link.socket);
    link.socket = platform::invalidSocket;
    return connection.result();
}

}  // namespace boardlink

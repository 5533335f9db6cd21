/*
 * Moves each link's slot through its states: connect, disconnect, reconnect and a change of time
 * limits. Connect, disconnect and the limits refuse a bad link number, then take the slot's lock
 * before touching its connection; the reconnect relies on its caller, LinkCall's constructor,
 * holding that lock. Connect and reconnect share one helper that applies the link's limits, so
 * limits set earlier stay in force through both.
 */
#include "link/link_table.h"

#include <array>
#include <mutex>

#include "link/argument_check.h"
#include "link/time_limits.h"
#include "link/trace.h"

namespace boardlink {

namespace {

constinit std::array<LinkSlot, linkCount> linkTable{};

// An outOfStep link is left out: LinkCall has already closed its socket and stored invalidSocket.
bool holdsSocket(const LinkConnection& link) {
    return link.state == SlotState::unconnected || link.state == SlotState::connected;
}

bool connectToBoard(const LinkConnection& link) {
    return platform::connectTo(link.socket, link.address, link.port, connectTimeoutMs(link.limits),
                               sendTimeoutMs(link.limits), replyTimeoutMs(link.limits));
}

}  // namespace

// Does no range check: index 1024 would reach past the table, so callers pass only numbers that
// refuseLinkNumber let through.
LinkSlot& linkSlot(std::uint16_t linkIndex) { return linkTable[linkIndex]; }

bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port) {
    if (refuseLinkNumber(linkIndex)) return false;
    // Reads the settings, which the connect bound needs, on the first call.
    const trace::LinkEvent event("connect", linkIndex);
    // A refused argument leaves the slot, and the connection in it, as they were.
    if (refuseNull(address)) return event.end(false, nullptr);
    platform::startSockets();
    std::uint32_t boardAddress = 0;
    if (!platform::parseAddress(address, boardAddress)) return event.end(false, nullptr);

    LinkSlot& slot = linkTable[linkIndex];
    const std::lock_guard hold(slot.lock);
    LinkConnection& link = slot.connection;
    const LinkConnection displaced = link;
    // The old limits are carried over for the connect that follows. The old socket is closed even
    // when opening the new one fails, so from here on the previous connection is gone whatever the
    // outcome.
    link = {SlotState::unconnected, platform::openStreamSocket(), boardAddress, port, displaced.limits};
    platform::FirstFailure creation;
    creation.note(link.socket != platform::invalidSocket);
    if (holdsSocket(displaced)) platform::closeSocket(displaced.socket);
    if (!creation.result()) {
        link.state = SlotState::invalidHandle;
        return event.end(false, &link);
    }
    // On failure the slot keeps the new socket as unconnected, and the next Disconnect, or a
    // Connect that gets this far, closes it.
    if (!connectToBoard(link)) return event.end(false, &link);
    link.state = SlotState::connected;
    return event.end(true, &link);
}

bool closeLink(std::uint16_t linkIndex) {
    if (refuseLinkNumber(linkIndex)) return false;
    const trace::LinkEvent event("disconnect", linkIndex);
    LinkSlot& slot = linkTable[linkIndex];
    const std::lock_guard hold(slot.lock);
    // Copied before the slot is cleared, since the close and the trace still need its socket and
    // address; the slot ends up empty whatever the close returns.
    const LinkConnection closing = slot.connection;
    slot.connection = {};
    if (closing.state == SlotState::outOfStep) return event.end(true, &closing);  // its connection is closed already
    if (!holdsSocket(closing)) {
        platform::reportFailure(platform::Failure::notConnected);
        return event.end(false, &closing);
    }
    return event.end(platform::closeSocket(closing.socket), &closing);
}

bool reconnectLink(std::uint16_t linkIndex, LinkConnection& link) {
    const trace::LinkEvent event("reconnect", linkIndex);
    link.socket = platform::openStreamSocket();
    if (link.socket == platform::invalidSocket) return event.end(false, &link);
    // Keeps the connect's failure across the closeSocket further down, which could replace the
    // cause.
    platform::FirstFailure connection;
    if (connection.note(connectToBoard(link))) {
        link.state = SlotState::connected;
        return event.end(true, &link);
    }
    platform::closeSocket(link.socket);
    link.socket = platform::invalidSocket;
    return event.end(connection.result(), &link);
}

bool setLinkTimeLimits(std::uint16_t linkIndex, std::uint32_t connectMs, std::uint32_t replyMs) {
    if (refuseLinkNumber(linkIndex)) return false;
    const bool tracing = traceOn();  // reads the settings, which the defaults come from
    LinkSlot& slot = linkTable[linkIndex];
    const std::lock_guard hold(slot.lock);
    LinkConnection& link = slot.connection;
    const LinkLimits asked{connectMs, replyMs};
    constexpr auto longest = static_cast<std::uint32_t>(longestTimeoutMs);
    platform::FirstFailure outcome;
    // Zero passes, as it selects the process's bound; 600000 is accepted, 600001 is refused and
    // the old limits stay.
    if (!refuseArgument(connectMs > longest || replyMs > longest)) {
        link.limits = asked;
        // A connected socket's own waits are the whole bounds (src/link/exchange.cpp).
        if (link.state == SlotState::connected) {
            // With replyMs 200 both waits become 200 ms now, while connectMs first counts at the
            // next connect or reconnect.
            outcome.note(platform::setWait(link.socket, platform::Direction::send, sendTimeoutMs(link.limits)));
            outcome.note(platform::setWait(link.socket, platform::Direction::receive, replyTimeoutMs(link.limits)));
        }
    } else {
        outcome.note(false);
    }
    if (tracing) {
        const int cause = platform::lastFailure();
        trace::timeLimits(linkIndex, link, asked, !outcome.failed(), cause);
        platform::restoreFailure(cause);
    }
    return outcome.result();
}

}  // namespace boardlink

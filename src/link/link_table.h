// The table of links: one slot per link number, each holding the link's lock
// and its connection to one board (or none), with the board's address and port.
#pragma once

#include <cstdint>

#include "platform/lock.h"
#include "platform/socket_layer.h"

namespace boardlink {

// Link numbers 0 to 1023 select a slot; higher numbers select none.
inline constexpr std::uint16_t linkCount = 1024;

// Zero is the empty state, so the table starts empty without any work at
// load; descriptor 0 stays a valid socket.
enum class SlotState : std::uint8_t {
    empty,          // never connected, or disconnected
    invalidHandle,  // Connect could not create a socket
    unconnected,    // Connect's socket, which did not connect
    connected,      // commands go out on its socket
    outOfStep,      // an exchange failed: the connection is closed, and the next call reconnects
};

// A link's own bounds in ms (src/link/time_limits.h); 0 takes the process's.
struct LinkLimits {
    std::uint32_t connectMs;
    std::uint32_t replyMs;
};

struct LinkConnection {
    SlotState state;
    platform::SocketHandle socket;
    std::uint32_t address;  // the board's, in network byte order
    std::uint16_t port;     // the board's, in host byte order
    LinkLimits limits;      // kept by Connect and a reconnect; Disconnect clears them
};

// Whoever holds a slot's lock owns its connection: an exported call on the
// link holds it from its first frame to its last, pauses and a reconnect
// included, and Connect and Disconnect hold it while they change the slot.
// No call holds the locks of two slots.
struct LinkSlot {
    platform::TurnLock lock;
    LinkConnection connection;  // guarded by lock
};

// The slot of a link number below linkCount.
LinkSlot& linkSlot(std::uint16_t linkIndex);

// Connect and Disconnect: each waits for the call in progress on the link.
bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port);
bool closeLink(std::uint16_t linkIndex);

// Connects a new socket of an out-of-step link to its board, by a caller that
// holds the slot's lock; on failure the link holds no socket and stays out of
// step, with the cause left.
bool reconnectLink(std::uint16_t linkIndex, LinkConnection& link);

}  // namespace boardlink

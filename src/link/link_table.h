// The table of links: one slot per link number, each empty or holding the
// connection to one board, and the board's address and port.
#pragma once

#include <cstdint>

#include "link/argument_check.h"
#include "platform/socket_layer.h"

namespace boardlink {

// Zero is the empty state, so the table starts empty without any work at
// load; descriptor 0 stays a valid socket.
enum class SlotState : std::uint8_t {
    empty,          // never connected, or disconnected
    invalidHandle,  // Connect could not create a socket
    unconnected,    // Connect's socket, which did not connect
    connected,      // commands go out on its socket
    outOfStep,      // an exchange failed: the connection is closed, and the next call reconnects
};

struct LinkSlot {
    SlotState state;
    platform::SocketHandle socket;
    std::uint32_t address;  // the board's, in network byte order
    std::uint16_t port;     // the board's, in host byte order
};

// The slot of a link number below linkCount.
LinkSlot& linkSlot(std::uint16_t linkIndex);

bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port);
bool closeLink(std::uint16_t linkIndex);

// Connects a new socket of an out-of-step slot to the slot's board; on
// failure the slot holds no socket and stays out of step, with the cause left.
bool reconnectLink(LinkSlot& slot);

}  // namespace boardlink

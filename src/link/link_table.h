// The table of links: one slot per link number, each empty or holding the
// socket of one board.
#pragma once

#include <cstdint>

#include "link/argument_check.h"
#include "platform/socket_layer.h"

namespace boardlink {

// The socket of a link that is connected, or invalidSocket (with the cause
// reported) when the link number selects no slot or its slot has none.
platform::SocketHandle connectedSocket(std::uint16_t linkIndex);

bool openLink(std::uint16_t linkIndex, const char* address, std::uint16_t port);
bool closeLink(std::uint16_t linkIndex);

}  // namespace boardlink

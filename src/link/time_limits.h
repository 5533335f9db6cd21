// How long the library waits for a board before it gives up. A command's
// worst case is the connect bound when it reconnects a link that lost step,
// plus the send bound and the reply bound of each of its exchanges. Each
// bound is the link's own when boardlink_set_time_limits gave it one, else
// the process's: 3 s unless the environment sets it (src/link/settings.h).
#pragma once

#include <cstdint>

#include "link/link_table.h"
#include "link/settings.h"

namespace boardlink {

// Connect, and the reconnect of a link that lost step, fail when the board
// has not accepted the connection within this time.
inline int connectTimeoutMs(const LinkLimits& limits) {
    return limits.connectMs != 0 ? static_cast<int>(limits.connectMs) : settings().connectTimeoutMs;
}

// An exchange fails when its frame has not gone out within the send bound,
// or the reply bytes it needs have not all arrived within the reply bound,
// which starts when the frame has gone out. Both are the reply setting, and
// are read only on links that Connect made, after it read the settings.
inline int replyTimeoutMs(const LinkLimits& limits) {
    return limits.replyMs != 0 ? static_cast<int>(limits.replyMs) : settingsRead().replyTimeoutMs;
}
inline int sendTimeoutMs(const LinkLimits& limits) { return replyTimeoutMs(limits); }

// Sets the bounds of one link (0 for the process's), after waiting for the
// call in progress on it; false, with nothing changed, for a link number
// above 1023 or a bound above longestTimeoutMs.
bool setLinkTimeLimits(std::uint16_t linkIndex, std::uint32_t connectMs, std::uint32_t replyMs);

}  // namespace boardlink

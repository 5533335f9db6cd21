// How long the library waits for a board before it gives up. A command's
// worst case is the connect bound when it reconnects a link that lost step,
// plus the send bound and the reply bound of each of its exchanges. Each
// bound is 3 s unless the environment sets it (src/link/settings.h).
#pragma once

#include "link/settings.h"

namespace boardlink {

// Connect, and the reconnect of a link that lost step, fail when the board
// has not accepted the connection within this time.
inline int connectTimeoutMs() { return settings().connectTimeoutMs; }

// An exchange fails when its frame has not gone out within the send bound,
// or the reply bytes it needs have not all arrived within the reply bound,
// which starts when the frame has gone out. Both are the reply setting, and
// are read only by exchanges, which run on links that Connect made, after
// it read the settings.
inline int sendTimeoutMs() { return settingsRead().replyTimeoutMs; }
inline int replyTimeoutMs() { return settingsRead().replyTimeoutMs; }

}  // namespace boardlink

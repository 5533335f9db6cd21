// How long the library waits for a board before it gives up.
#pragma once

namespace boardlink {

// Connect fails when the board has not accepted the connection within this time.
inline constexpr int connectTimeoutMs = 3000;
// A command fails when its frame cannot be sent, or no further byte of the
// reply it needs arrives, within this time.
inline constexpr int replyTimeoutMs = 3000;

}  // namespace boardlink

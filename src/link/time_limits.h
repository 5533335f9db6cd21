// How long the library waits for a board before it gives up. A command's
// worst case is the connect bound when it reconnects a link that lost step,
// plus the send bound and the reply bound of each of its exchanges.
#pragma once

namespace boardlink {

// Connect, and the reconnect of a link that lost step, fail when the board
// has not accepted the connection within this time.
inline constexpr int connectTimeoutMs = 3000;

// The fuzz build waits less, so that a silent board costs its inputs little.
#if defined(BOARDLINK_EXCHANGE_TIMEOUT_MS)
inline constexpr int exchangeTimeoutMs = BOARDLINK_EXCHANGE_TIMEOUT_MS;
#else
inline constexpr int exchangeTimeoutMs = 3000;
#endif

// An exchange fails when its frame has not gone out within the send bound,
// or the reply bytes it needs have not all arrived within the reply bound,
// which starts when the frame has gone out.
inline constexpr int sendTimeoutMs = exchangeTimeoutMs;
inline constexpr int replyTimeoutMs = exchangeTimeoutMs;

}  // namespace boardlink

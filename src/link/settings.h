// The settings that a user may give the library through the environment,
// read once, at the first Connect or command of the process:
//   BOARDLINK_TRACE             "stderr", or a file to append trace lines to
//   BOARDLINK_CONNECT_TIMEOUT_MS the connect bound, 1 to 600000 (3000)
//   BOARDLINK_REPLY_TIMEOUT_MS   the send and the reply bound of each exchange, likewise
// A value that is not a whole number in range (src/shared/time_limit_rule.h)
// is ignored, and said so in the trace when one is on. Each link may have
// bounds of its own (boardlink_set_time_limits), which take the place of these.
#pragma once

#include <atomic>
#include <cstdint>

#include "time_limit_rule.h"

namespace boardlink {

struct Settings {
    int connectTimeoutMs = defaultTimeoutMs;
    int replyTimeoutMs = defaultTimeoutMs;
};

namespace settings_state {
// unread until the first call has read the settings; then off or on, as the trace is.
enum Gate : std::uint8_t { unread = 0, traceOff = 1, traceOn = 2 };
extern std::atomic<std::uint8_t> gate;
extern Settings current;
void read();
}  // namespace settings_state

// The settings, read first if no call has yet. Safe from any thread: the
// first callers wait for the one that reads them.
inline const Settings& settings() {
    if (settings_state::gate.load(std::memory_order_acquire) == settings_state::unread) settings_state::read();
    return settings_state::current;
}

// The one test that a command makes for the trace: false once the settings
// are read and no trace is on, true before that and while a trace is on.
inline bool traceOrUnread() { return settings_state::gate.load(std::memory_order_acquire) != settings_state::traceOff; }

// The settings without the test whether they have been read: for code that
// runs only after a call read them (an exchange needs a link that Connect made).
inline const Settings& settingsRead() { return settings_state::current; }

// True when a trace is on; reads the settings first if need be.
inline bool traceOn() {
    settings();
    return settings_state::gate.load(std::memory_order_relaxed) == settings_state::traceOn;
}

}  // namespace boardlink

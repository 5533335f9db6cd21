// The trace: with BOARDLINK_TRACE set, one line per exchange, Connect,
// Disconnect and reconnect, written whole with one system call, so that the
// lines of several threads never mix: to standard error each at once, to a
// file gathered in a buffer (src/link/trace.cpp). Nothing is allocated for a
// line. The line format is told in docs/trace.md.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/command_frame.h"
#include "link/frame_text.h"
#include "link/line_text.h"
#include "link/link_table.h"
#include "platform/environment.h"

namespace boardlink::trace {

using Clock = std::chrono::steady_clock;

// "2026-12-23T23:12:46.123456Z": the instant in UTC, to the microsecond.
void appendUtcTime(LineText& line, std::chrono::system_clock::time_point now);

// Where the lines go, and whether they are gathered (a file) or each
// written at once (standard error); set once, before the settings are published.
void startWriting(platform::OutputHandle output, bool gathered);

// A line of the library's own, such as a setting it ignored.
void note(std::string_view text);

// A Connect, Disconnect or reconnect, timed from construction when a trace is on.
class LinkEvent {
public:
    LinkEvent(std::string_view name, std::uint16_t linkIndex);
    // Writes the line, for the board the link names (null when none is
    // known), keeping the cause that the call leaves; returns succeeded.
    bool end(bool succeeded, const LinkConnection* board) const;

private:
    std::string_view name_;
    std::uint16_t linkIndex_;
    bool on_;
    Clock::time_point start_;
};

// The first bytes of the shared reply buffer as a command left them after
// taking its result.
using TakenBytes = std::array<std::uint8_t, bytesShown>;

struct Exchange {
    std::uint16_t linkIndex;
    const LinkConnection& board;
    const RequestFrame& sent;
    std::span<const std::uint8_t> received;
    std::int32_t dropped;  // stale bytes dropped before the frame went out
    const TakenBytes& taken;
    Clock::time_point start;
    bool succeeded;
    int cause;
    RegisterNames registerNames;
};
void exchange(const Exchange& record);

// boardlink_set_time_limits asked for these bounds (0 for the process's).
void timeLimits(std::uint16_t linkIndex, const LinkConnection& board, const LinkLimits& asked, bool succeeded,
                int cause);

// The connection of a link that lost step was closed as its call ended.
void closedOutOfStep(std::uint16_t linkIndex, const LinkConnection& board);

}  // namespace boardlink::trace

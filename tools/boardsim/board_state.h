// What a served board carries beside its model: how it misbehaves, and
// what it has counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace boardsim {

// How a board misbehaves. By default it does not misbehave at all.
struct Faults {
    // Every reply goes out this long after its frame arrived.
    std::chrono::milliseconds replyDelay{0};
    // Every reply goes out in this many pieces (at most one per byte), with
    // piecePause between them.
    std::size_t replyPieces = 1;
    std::chrono::milliseconds piecePause{0};
    // The board closes a connection after answering its k-th frame; 0 closes
    // it as soon as it is accepted. Counted per connection.
    std::optional<std::uint32_t> closeAfterFrames{};
    // Frames are read and dropped: no reply, and the board's state stays as it was.
    bool stopAnswering = false;
    // When above the reply's own size, every reply is padded with 0x55 bytes
    // to this length (more than 1024 overruns the library's reply buffer).
    // At most maxOversizeReply.
    std::size_t oversizeReply = 0;
};

inline constexpr std::size_t maxOversizeReply = 65536;

// Counts since the simulator started, and what the board holds now.
struct BoardCounters {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t unknownFrames = 0;       // frames answered with the unknown-frame reply
    std::uint64_t connectionsDropped = 0;  // closed for holding too much memory in unsent replies
    // The memory that the board's connections hold now for replies not yet
    // sent: their bytes and the bookkeeping around them.
    std::size_t queuedBytes = 0;
};

}  // namespace boardsim

// The one request frame and the one reply buffer that every command of the
// process shares, on every link. Neither is ever cleared: a command writes
// only its own bytes into the request frame, and every other byte goes out as
// the commands before it left it; each reply overwrites the reply buffer from
// byte 0 on, and the bytes beyond it keep what earlier replies left there.
//
// Commands on different links run at the same time. So a command writes its
// bytes and takes a copy of the whole frame in one step, sends that copy, and
// receives into a buffer of its own; then, in one step again, it copies the
// bytes it received into the shared reply buffer and takes its results from
// there. The frames' lock is held for those two steps only, never while a
// command waits for its board, and the order in which commands took the first
// step is the order in which each starts from the frame that the one before
// it left.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/lock.h"

namespace boardlink {

inline constexpr int requestFrameSize = 256;
inline constexpr int replyBufferSize = 1024;

using RequestFrame = std::array<std::uint8_t, requestFrameSize>;
using ReplyBuffer = std::array<std::uint8_t, replyBufferSize>;

inline constexpr std::uint8_t registerCommand = 0xF0;
inline constexpr std::uint8_t i2cCommand = 0xF1;

class SharedFrames {
public:
    // write(RequestFrame&) puts the command's bytes into the shared frame;
    // then the whole frame, as it now stands, is copied into `sent`.
    template <typename Write>
    void build(Write&& write, RequestFrame& sent) {
        const std::lock_guard hold(lock_);
        write(request_);
        sent = request_;
    }

    // Copies the count bytes received into the shared reply buffer from byte
    // 0 on; then take(const ReplyBuffer&) takes the command's results from it.
    template <typename Take>
    void settle(const std::uint8_t* received, std::size_t count, Take&& take) {
        const std::lock_guard hold(lock_);
        if (count > 0) std::memcpy(reply_.data(), received, count);
        take(std::as_const(reply_));
    }

    // What the frames hold between calls, for the tests of the carry-over;
    // read them only while no call runs.
    const RequestFrame& request() const { return request_; }
    const ReplyBuffer& reply() const { return reply_; }

private:
    platform::Lock lock_;
    RequestFrame request_{};
    ReplyBuffer reply_{};
};

// Zero at load, like everything else of the library.
extern SharedFrames sharedFrames;

}  // namespace boardlink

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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "platform/lock.h"

namespace boardlink {

inline constexpr int requestFrameSize = 256;
inline constexpr int replyBufferSize = 1024;

using RequestFrame = std::array<std::uint8_t, requestFrameSize>;
using ReplyBuffer = std::array<std::uint8_t, replyBufferSize>;

// Byte 0 of a request names the command.
inline constexpr std::uint8_t registerCommand = 0xF0;
inline constexpr std::uint8_t i2cCommand = 0xF1;

// The fixed byte of every I2C packet, and its two directions.
inline constexpr std::uint8_t i2cFieldMarker = 7;
inline constexpr std::uint8_t directionWrite = 0;
inline constexpr std::uint8_t directionRead = 1;

// Where the fields of a request sit. A command writes only its own fields;
// every other byte goes out as the commands before it left it.
namespace requestOffset {
inline constexpr std::size_t command = 0;
// A register command: the register address word in bytes 4 and 5, and for
// a write the value in bytes 6 and 7.
inline constexpr std::size_t registerAddress = 4;
inline constexpr std::size_t registerValue = 6;
// An I2C packet: its fields in bytes 1 to 8, a write's data from byte 9 on.
inline constexpr std::size_t i2cMarker = 1;
inline constexpr std::size_t i2cDirection = 2;
inline constexpr std::size_t i2cCount = 3;
inline constexpr std::size_t i2cOffset = 4;
inline constexpr std::size_t i2cFirstPacketFlag = 5;
inline constexpr std::size_t i2cLastPacketFlag = 6;
inline constexpr std::size_t i2cCountAgain = 7;  // repeats byte 3
inline constexpr std::size_t i2cDeviceAddress = 8;
inline constexpr std::size_t i2cData = 9;
}  // namespace requestOffset

// The register address word, bytes 4 and 5 of a register frame: bits 0-10
// the register number, 11-14 the bank (so banks count modulo 16), bit 15
// set for a write.
inline constexpr std::uint16_t registerNumberMask = 0x07FF;
inline constexpr int registerBankShift = 11;
inline constexpr std::uint16_t registerBankMask = 0x0F;
inline constexpr std::uint16_t registerWriteBit = 0x8000;

// Where a command finds its result in the reply.
namespace replyOffset {
inline constexpr std::size_t registerValue = 1;  // a register read's value, bytes 1 and 2
inline constexpr std::size_t i2cData = 0;        // an I2C read's data, unlike a register value
}  // namespace replyOffset

// Every 16-bit field travels low byte first.
inline void putWord(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t word) {
    bytes[at] = static_cast<std::uint8_t>(word & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
}

inline std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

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

// The board's side of the wire format: the layout of a command frame as the
// board reads it, and the cutting of a client's byte stream into frames.
// Shared by boardsim, the library's scripted test board, and the benchmarks'
// minimal board and raw client.
//
// The library keeps its own side (src/link/command_frame.h), and the two stay
// apart on purpose: each is written from the board's documentation alone, so
// that every test of the library against a board checks one against the other.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace boardsim {

inline constexpr std::size_t commandFrameSize = 256;
using CommandFrame = std::array<std::uint8_t, commandFrameSize>;

// Where the fields of a frame sit.
namespace frameOffset {
inline constexpr std::size_t command = 0;
inline constexpr std::size_t registerAddress = 4;  // the register address word, bytes 4 and 5
inline constexpr std::size_t registerValue = 6;    // a register write's value, bytes 6 and 7
inline constexpr std::size_t i2cMarker = 1;        // always i2cPacketMarker; the board does not read it
inline constexpr std::size_t i2cDirection = 2;
inline constexpr std::size_t i2cCount = 3;
inline constexpr std::size_t i2cOffset = 4;
inline constexpr std::size_t i2cFirstPacketFlag = 5;
inline constexpr std::size_t i2cLastPacketFlag = 6;
inline constexpr std::size_t i2cCountAgain = 7;  // the count again; the board does not read it
inline constexpr std::size_t i2cDeviceAddress = 8;
inline constexpr std::size_t i2cData = 9;  // a write packet's data, up to the frame's end
}  // namespace frameOffset

inline constexpr std::uint8_t i2cPacketMarker = 7;

namespace commandByte {
inline constexpr std::uint8_t registerAccess = 0xF0;
inline constexpr std::uint8_t i2c = 0xF1;
}  // namespace commandByte

namespace i2cDirection {
inline constexpr std::uint8_t write = 0;
inline constexpr std::uint8_t read = 1;
}  // namespace i2cDirection

// A register frame is answered with its command byte, then the register's value.
namespace replyOffset {
inline constexpr std::size_t command = 0;
inline constexpr std::size_t registerValue = 1;
}  // namespace replyOffset
inline constexpr std::size_t registerReplySize = replyOffset::registerValue + 2;

// Every 16-bit field travels low byte first.
inline std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline void putWord(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t word) {
    bytes[at] = static_cast<std::uint8_t>(word & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
}

// The register address word of a register frame, taken apart.
struct RegisterAddress {
    std::uint16_t number;  // bits 0 to 10: 0 to 2047
    std::uint8_t bank;     // bits 11 to 14: 0 to 15
    bool write;            // bit 15
};

constexpr RegisterAddress decodeRegisterAddress(std::uint16_t word) {
    return {static_cast<std::uint16_t>(word & 0x07FF), static_cast<std::uint8_t>((word >> 11) & 0x0F),
            (word & 0x8000) != 0};
}

// The word that a client sends for a register: bank counts modulo 16.
constexpr std::uint16_t encodeRegisterAddress(RegisterAddress address) {
    return static_cast<std::uint16_t>((address.number & 0x07FF) | ((address.bank & 0x0F) << 11) |
                                      (address.write ? 0x8000 : 0));
}

inline RegisterAddress registerAddressOf(const CommandFrame& frame) {
    return decodeRegisterAddress(wordAt(frame, frameOffset::registerAddress));
}

class FrameAssembler {
public:
    // Takes bytes as they arrived and calls onFrame for every frame they complete.
    template <typename OnFrame>
    void feed(std::span<const std::uint8_t> bytes, OnFrame&& onFrame) {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), commandFrameSize - filled_);
            std::copy_n(bytes.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += take;
            bytes = bytes.subspan(take);
            if (filled_ == commandFrameSize) {
                filled_ = 0;
                onFrame(static_cast<const CommandFrame&>(pending_));
            }
        }
    }

    // Bytes of an unfinished frame.
    std::size_t pendingBytes() const { return filled_; }

private:
    CommandFrame pending_{};
    std::size_t filled_ = 0;
};

}  // namespace boardsim

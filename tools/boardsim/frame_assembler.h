// Cuts the byte stream of one client connection into 256-byte command
// frames, however TCP happens to deliver it. Shared by boardsim and the
// library's scripted test board.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace boardsim {

inline constexpr std::size_t commandFrameSize = 256;
using CommandFrame = std::array<std::uint8_t, commandFrameSize>;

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

// The least a client can do to read a register: one 256-byte send of a
// read frame, then receives until the 3 reply bytes are in (a plain
// ping-pong). Or the same work as the library's: first a receive that never
// waits, for stale bytes, and an acknowledgement at once after each receive
// that returned data (TCP_QUICKACK). The yardsticks for the library's own cost.
#pragma once

#include <array>
#include <cstdint>

#include "boardsim/frame_assembler.h"

namespace bench {

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    enum class Timeouts { none, likeTheLibrary };
    enum class Work { pingPong, likeTheLibrary };

    // Connects to 127.0.0.1:port; false (errno set) if it cannot. With
    // likeTheLibrary, sends and receives give up after 3 s, as the library's do.
    bool connect(std::uint16_t port, Timeouts timeouts = Timeouts::none, Work work = Work::pingPong);
    // Reads the register named by the address word (bank in bits 11-14).
    bool readRegister(std::uint16_t addressWord, std::uint16_t& value);

private:
    int socket_ = -1;
    Work work_ = Work::pingPong;
    boardsim::CommandFrame frame_{};
    std::array<std::uint8_t, 1024> reply_{};
};

}  // namespace bench

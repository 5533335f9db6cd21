#include "raw_client.h"

#include <cerrno>

#include "test_sockets.h"

namespace bench {

namespace net = boardtest::net;

RawClient::~RawClient() {
    if (socket_ >= 0) net::closeSocket(socket_);
}

bool RawClient::connect(std::uint16_t port, Timeouts timeouts) {
    if (socket_ >= 0) net::closeSocket(socket_);
    socket_ = net::connectToLoopback(port);
    if (socket_ < 0) return false;
    if (timeouts == Timeouts::likeTheLibrary) {
        net::limitReceiveWait(socket_, 3000);
        net::limitSendWait(socket_, 3000);
    }
    return true;
}

bool RawClient::readRegister(std::uint16_t addressWord, std::uint16_t& value) {
    frame_[0] = 0xF0;
    frame_[4] = static_cast<std::uint8_t>(addressWord & 0xFF);
    frame_[5] = static_cast<std::uint8_t>(addressWord >> 8);
    if (!net::sendAll(socket_, frame_.data(), frame_.size())) return false;
    std::size_t received = 0;
    while (received < 3) {
        const long n = net::receiveSome(socket_, reply_.data() + received, reply_.size() - received);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = ECONNRESET;
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    value = static_cast<std::uint16_t>(reply_[1] | (reply_[2] << 8));
    return true;
}

}  // namespace bench

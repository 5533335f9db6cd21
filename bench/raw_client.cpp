#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

RawClient::~RawClient() {
    if (socket_ >= 0) ::close(socket_);
}

bool RawClient::connect(std::uint16_t port, Timeouts timeouts) {
    if (socket_ >= 0) ::close(socket_);
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket_ < 0) return false;
    if (timeouts == Timeouts::likeTheLibrary) {
        const timeval limit{3, 0};
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            return false;
        }
    }
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<const sockaddr*>(&board), sizeof board) == 0;
}

bool RawClient::readRegister(std::uint16_t addressWord, std::uint16_t& value) {
    frame_[0] = 0xF0;
    frame_[4] = static_cast<std::uint8_t>(addressWord & 0xFF);
    frame_[5] = static_cast<std::uint8_t>(addressWord >> 8);
    if (::send(socket_, frame_.data(), frame_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame_.size())) {
        return false;
    }
    std::size_t received = 0;
    while (received < 3) {
        const ssize_t n = ::recv(socket_, reply_.data() + received, reply_.size() - received, 0);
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

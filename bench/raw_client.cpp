/*
 * Performs blocking register reads over one loopback socket, reusing the same frame and reply
 * buffers for each. The work chosen in connect decides whether a read also drains old bytes and
 * acknowledges early, so connect must succeed before the first read.
 */
#include "raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "test_sockets.h"

namespace bench {

namespace net = boardtest::net;
using namespace boardsim;

RawClient::~RawClient() {
    if (socket_ >= 0) net::closeSocket(socket_);
}

bool RawClient::connect(std::uint16_t port, Timeouts timeouts, Work work) {
    work_ = work;
    if (socket_ >= 0) net::closeSocket(socket_);
    socket_ = net::connectToLoopback(port);
    if (socket_ < 0) return false;
    if (timeouts == Timeouts::likeTheLibrary) {
        net::limitReceiveWait(socket_, 3000);
        net::limitSendWait(socket_, 3000);
    }
    return true;
}

namespace {

// Linux does not keep TCP_QUICKACK set for good, so it is set again after each receive.
void acknowledgeAtOnce(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

bool RawClient::readRegister(std::uint16_t addressWord, std::uint16_t& value) {
    const bool likeTheLibrary = work_ == Work::likeTheLibrary;
    if (likeTheLibrary) {
        while (::recv(socket_, reply_.data(), reply_.size(), MSG_DONTWAIT) > 0) acknowledgeAtOnce(socket_);
    }
    frame_[frameOffset::command] = commandByte::registerAccess;
    putWord(frame_, frameOffset::registerAddress, addressWord);
    if (!net::sendAll(socket_, frame_.data(), frame_.size())) return false;
    std::size_t received = 0;
    // A reply may arrive in pieces: 1 byte and then 2 take received to 1, then 3, which ends the
    // loop.
    while (received < registerReplySize) {
        const long n = net::receiveSome(socket_, reply_.data() + received, reply_.size() - received);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // An orderly close returns 0 without setting errno, so the caller is given one here.
            if (n == 0) errno = ECONNRESET;
            return false;
        }
        if (likeTheLibrary) acknowledgeAtOnce(socket_);
        received += static_cast<std::size_t>(n);
    }
    value = wordAt(reply_, replyOffset::registerValue);
    return true;
}

}  // namespace bench

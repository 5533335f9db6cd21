#include "link/exchange.h"

#include <algorithm>
#include <chrono>

namespace boardlink {

namespace {

using Clock = std::chrono::steady_clock;

// One bound of an exchange, the send's or the reply's, running from when the
// wait starts. The socket's own time-out is the whole bound, set once per
// connection; a call made again after a piece of the reply or a signal
// shortens it to what is left, and it is set back when the wait is over.
class BoundedWait {
public:
    BoundedWait(platform::SocketHandle socket, platform::Direction direction, int boundMs)
        : socket_(socket),
          direction_(direction),
          boundMs_(boundMs),
          end_(Clock::now() + std::chrono::milliseconds(boundMs)) {}

    ~BoundedWait() {
        if (!shortened_) return;
        const int cause = platform::lastFailure();
        platform::setWait(socket_, direction_, boundMs_);
        platform::restoreFailure(cause);
    }

    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

    // Before a call is made again: false, with the time-out reported, when nothing is left.
    bool resume() {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        if (left <= 0) {
            platform::reportFailure(platform::Failure::timedOut);
            return false;
        }
        shortened_ = true;
        return platform::setWait(socket_, direction_, static_cast<int>(left));
    }

private:
    platform::SocketHandle socket_;
    platform::Direction direction_;
    int boundMs_;
    Clock::time_point end_;
    bool shortened_ = false;
};

bool sendFrame(platform::SocketHandle socket, const std::uint8_t* bytes, std::size_t count, int boundMs) {
    // A frame nearly always fits into the socket's buffer at once; then
    // nothing has waited, and the send bound needs no clock.
    long sent = platform::sendSome(socket, bytes, count, false);
    if (sent == static_cast<long>(count)) return true;
    if (sent < 0 && !platform::interrupted()) return false;

    BoundedWait wait(socket, platform::Direction::send, boundMs);
    std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    for (bool resumed = false; done < count; resumed = true) {
        if (resumed && !wait.resume()) return false;
        sent = platform::sendSome(socket, bytes + done, count - done, true);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (sent < 0 && !platform::interrupted()) {
            return false;
        }
    }
    return true;
}

bool receiveReply(platform::SocketHandle socket, std::uint8_t* reply, std::int32_t capacity, std::int32_t needed,
                  std::int32_t& received, int boundMs) {
    BoundedWait wait(socket, platform::Direction::receive, boundMs);
    for (;;) {
        const long n = platform::receiveSome(socket, reply + received, static_cast<std::size_t>(capacity - received));
        if (n > 0) {
            platform::acknowledgeAtOnce(socket);
            received += static_cast<std::int32_t>(n);
            if (received == capacity) {
                platform::reportFailure(platform::Failure::replyTooLong);
                return false;
            }
            if (received >= needed) return true;
        } else if (n == 0) {
            platform::reportFailure(platform::Failure::connectionClosed);
            return false;
        } else if (!platform::interrupted()) {
            return false;
        }
        if (!wait.resume()) return false;
    }
}

// Reads and drops what is waiting, a buffer at a time; more than one
// buffer's worth is more than any reply, so the link is out of step. What
// arrives after this, while the reply is awaited, cannot be told apart.
bool dropWaitingBytes(platform::SocketHandle socket, std::uint8_t* buffer, std::int32_t capacity,
                      std::int32_t& dropped) {
    for (;;) {
        const long n = platform::receiveWaiting(socket, buffer, static_cast<std::size_t>(capacity));
        if (n == 0) return true;
        if (n < 0) return false;
        platform::acknowledgeAtOnce(socket);
        dropped += static_cast<std::int32_t>(n);
        if (dropped > capacity) {
            platform::reportFailure(platform::Failure::replyTooLong);
            return false;
        }
    }
}

}  // namespace

bool exchangeFrame(platform::SocketHandle socket, const std::uint8_t* bytes, std::int32_t count, std::uint8_t* reply,
                   std::int32_t capacity, std::int32_t replyBytesNeeded, ExchangeCounts& counts,
                   ExchangeBounds bounds) {
    counts = {};
    if (!dropWaitingBytes(socket, reply, capacity, counts.dropped)) {
        const int cause = platform::lastFailure();
        counts.foundClosed = platform::isConnectionGone(cause);
        return false;
    }
    return sendFrame(socket, bytes, static_cast<std::size_t>(count), bounds.sendMs) &&
           receiveReply(socket, reply, capacity, std::clamp(replyBytesNeeded, 1, capacity - 1), counts.received,
                        bounds.replyMs);
}

}  // namespace boardlink

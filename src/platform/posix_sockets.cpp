// POSIX sockets: blocking TCP sockets with send and receive time-outs set once
// per connection, so that no command pays an extra system call for its bound;
// only a call resumed with less time left sets a shorter one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/socket_layer.h"

namespace boardlink::platform {

namespace {

constexpr FailureCause failureCauses[] = {BOARDLINK_FAILURE_CAUSES(BOARDLINK_POSIX_CAUSE)};

// Timed-out blocking calls report EAGAIN; a vanished peer on send reports EPIPE.
void normaliseErrno() {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        errno = ETIMEDOUT;
    else if (errno == EPIPE)
        errno = ECONNRESET;
}

// Waits for a connect that a signal interrupted, which goes on in the
// background, until the deadline; poll, unlike select, has no limit on
// descriptor numbers.
bool awaitConnection(SocketHandle socket, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd watched{socket, POLLOUT, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) break;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

// The local ports that the system gives sockets that are not bound, read
// once per process; every port when the range cannot be read.
struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 65535;
};

PortRange readLocalPortRange() {
    PortRange range;
    const int cause = errno;
    const int file = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char text[32] = {};
        const ssize_t n = ::read(file, text, sizeof text - 1);
        ::close(file);
        unsigned first = 0;
        unsigned last = 0;
        if (n > 0 && std::sscanf(text, "%u %u", &first, &last) == 2 && first <= last && last <= 65535) {
            range.first = static_cast<std::uint16_t>(first);
            range.last = static_cast<std::uint16_t>(last);
        }
    }
    errno = cause;
    return range;
}

bool inLocalPortRange(std::uint16_t port) {
    static const PortRange range = readLocalPortRange();
    return port >= range.first && port <= range.last;
}

// A connection to a loopback port where nothing listens can meet itself: the
// system may give the socket that very port as its own end, and TCP's
// simultaneous open then connects the socket to itself, so that every
// command would read its own frame back as the board's reply. The peer is
// the board that was asked for, so the own end alone tells. It can happen
// only when the board's port is one the system gives to local ends.
bool connectedToItself(SocketHandle socket, const sockaddr_in& board) {
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           local.sin_port == board.sin_port && local.sin_addr.s_addr == board.sin_addr.s_addr;
}

}  // namespace

void reportFailure(Failure cause) { errno = codeIn(failureCauses, cause); }

const char* describeFailure(int cause, char (&text)[24]) {
    if (const char* words = wordsIn(failureCauses, cause)) return words;
    std::snprintf(text, sizeof text, "error %d", cause);
    return text;
}
int lastFailure() { return errno; }
void restoreFailure(int cause) { errno = cause; }

void startSockets() {}

bool setWait(SocketHandle socket, Direction direction, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    const int option = direction == Direction::send ? SO_SNDTIMEO : SO_RCVTIMEO;
    return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Close-on-exec from the start, so that connecting needs no fcntl. The
// socket is not bound: connect then picks the local port per destination, so
// that links that reconnect often (each leaving a closed connection waiting
// out TIME_WAIT on its port) may reuse a port towards another board and never
// run out of them.
SocketHandle openStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

// A blocking connect, bounded by the send time-out: Linux gives up with
// EINPROGRESS when it runs out. That needs one setsockopt fewer than a
// non-blocking connect and a poll, and no fcntl to block again; the send
// time-out is then set to the send bound only when that differs.
bool connectTo(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs, int sendWaitMs,
               int receiveWaitMs) {
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    board.sin_addr.s_addr = address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!setWait(socket, Direction::send, timeoutMs)) return false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&board), sizeof board) != 0) {
        // (EAGAIN here means that no local port is free, not a time-out.)
        if (errno == EINPROGRESS) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR || !awaitConnection(socket, deadline)) return false;
    }
    if (inLocalPortRange(port) && connectedToItself(socket, board)) {
        errno = ECONNREFUSED;
        return false;
    }
    return (sendWaitMs == timeoutMs || setWait(socket, Direction::send, sendWaitMs)) &&
           setWait(socket, Direction::receive, receiveWaitMs);
}

long sendSome(SocketHandle socket, const std::uint8_t* bytes, std::size_t count, bool mayWait) {
    const ssize_t n = ::send(socket, bytes, count, MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT));
    if (n >= 0) return static_cast<long>(n);
    if (!mayWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    normaliseErrno();
    return -1;
}

long receiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
    const ssize_t n = ::recv(socket, buffer, capacity, 0);
    if (n >= 0) return static_cast<long>(n);
    normaliseErrno();
    return -1;
}

long receiveWaiting(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) {
            reportFailure(Failure::connectionClosed);
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            normaliseErrno();
            return -1;
        }
    }
}

void acknowledgeAtOnce(SocketHandle socket) {
#if defined(TCP_QUICKACK)
    // Setting it also sends at once the acknowledgement that the kernel had put off.
    const int cause = errno;
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    errno = cause;
#else
    static_cast<void>(socket);
#endif
}

bool isConnectionGone(int cause) {
    return cause == codeIn(failureCauses, Failure::connectionClosed) || cause == ECONNRESET;
}

bool interrupted() { return errno == EINTR; }

bool closeSocket(SocketHandle socket) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(socket) == 0 || errno == EINTR;
}

bool closeSocketAbortively(SocketHandle socket) {
    // A linger of zero seconds makes close send a reset and drop the queue.
    const linger dropAtOnce{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &dropAtOnce, sizeof dropAtOnce);
    return closeSocket(socket);
}

void sleepMilliseconds(unsigned milliseconds) {
    timespec wake{};
    ::clock_gettime(CLOCK_MONOTONIC, &wake);
    wake.tv_sec += static_cast<time_t>(milliseconds / 1000);
    wake.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (wake.tv_nsec >= 1000000000L) {
        wake.tv_sec += 1;
        wake.tv_nsec -= 1000000000L;
    }
    // An absolute wake-up time lets an interrupted sleep resume without drifting.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

}  // namespace boardlink::platform

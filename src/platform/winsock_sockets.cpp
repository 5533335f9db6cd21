// Windows Sockets 2: blocking TCP sockets with send and receive time-outs set
// once per connection, so that no command pays an extra system call for its
// bound; only a call resumed with less time left sets a shorter one. The
// cause of a failure stays in WSAGetLastError(), which every module of the
// process sees, whatever C runtime it was built with.
#include <winsock2.h>  // and <windows.h>, which must come after it
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <chrono>
#include <cstdio>

#include "platform/lock.h"
#include "platform/socket_layer.h"

namespace boardlink::platform {

namespace {

constexpr FailureCause failureCauses[] = {BOARDLINK_FAILURE_CAUSES(BOARDLINK_WINDOWS_CAUSE)};

bool setBlocking(SocketHandle socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    // FIONBIO is an unsigned code; ioctlsocket takes it as a long.
    return ::ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

// The error of a connection attempt that has ended, or 0 while none is known.
int pendingConnectError(SocketHandle socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return ::WSAGetLastError();
    }
    return error;
}

// Waits for a non-blocking connect to finish. WSAPoll takes any socket handle,
// unlike a select() set of fixed size. Some Windows releases never signal a
// refused attempt to WSAPoll, so the socket's error is read after a time-out too.
bool awaitConnection(SocketHandle socket, int timeoutMs) {
    WSAPOLLFD watched{};
    watched.fd = socket;
    watched.events = POLLWRNORM;
    const int ready = ::WSAPoll(&watched, 1, timeoutMs);
    if (ready < 0) return false;
    const int error = pendingConnectError(socket);
    if (error != 0) {
        ::WSASetLastError(error);
        return false;
    }
    if (ready == 0) {
        ::WSASetLastError(WSAETIMEDOUT);
        return false;
    }
    return true;
}

// Windows acknowledges every segment of the connection at once, the closest
// it offers to Linux's TCP_QUICKACK, from Windows 10 1703 and Server 2016 on.
// Older releases and Wine refuse the request; they then delay
// acknowledgements as before (docs/windows.md), and the connection works all
// the same.
void acknowledgeEverySegment(SocketHandle socket) {
    const int cause = ::WSAGetLastError();
#if defined(SIO_TCP_SET_ACK_FREQUENCY)
    TCP_ACK_FREQUENCY_PARAMETERS everySegment{};
    everySegment.TcpDelayedAckFrequency = 1;
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_TCP_SET_ACK_FREQUENCY, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
               nullptr);
#else
    static_cast<void>(socket);
#endif
    ::WSASetLastError(cause);
}

}  // namespace

void reportFailure(Failure cause) { ::WSASetLastError(codeIn(failureCauses, cause)); }

const char* describeFailure(int cause, char (&text)[24]) {
    if (const char* words = wordsIn(failureCauses, cause)) return words;
    std::snprintf(text, sizeof text, "error %d", cause);
    return text;
}
int lastFailure() { return ::WSAGetLastError(); }
void restoreFailure(int cause) { ::WSASetLastError(cause); }

void startSockets() {
    // Asked on every Connect and never shut down; the result is not needed, as
    // socket creation fails with its own cause when the interface is unusable.
    WSADATA wsaData;
    ::WSAStartup(MAKEWORD(2, 2), &wsaData);
}

bool setWait(SocketHandle socket, Direction direction, int milliseconds) {
    const DWORD limit = static_cast<DWORD>(milliseconds);
    const int option = direction == Direction::send ? SO_SNDTIMEO : SO_RCVTIMEO;
    return ::setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&limit), sizeof limit) == 0;
}

// What socket() makes (an overlapped socket, on which the time-outs work),
// but not inherited by child processes, and made non-blocking for the
// connect; Windows has no flag that does that at creation. The socket is not
// bound: connect picks the local port per destination, so that links that
// reconnect often cannot run out of ports.
SocketHandle openStreamSocket() {
    const SocketHandle socket =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == invalidSocket || setBlocking(socket, false)) return socket;
    const int cause = ::WSAGetLastError();
    ::closesocket(socket);
    ::WSASetLastError(cause);
    return invalidSocket;
}

bool connectTo(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs, int sendWaitMs,
               int receiveWaitMs) {
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    board.sin_addr.s_addr = address;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&board), sizeof board) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (!awaitConnection(socket, timeoutMs)) return false;
    }
    acknowledgeEverySegment(socket);
    return setBlocking(socket, true) && setWait(socket, Direction::send, sendWaitMs) &&
           setWait(socket, Direction::receive, receiveWaitMs);
}

// Windows Sockets has no flag that keeps one send from waiting, so every send
// may wait; a blocking send takes all its bytes or fails within the socket's
// send time-out, which bounds the frame's send all the same.
long sendSome(SocketHandle socket, const std::uint8_t* bytes, std::size_t count, bool /*mayWait*/) {
    const int n = ::send(socket, reinterpret_cast<const char*>(bytes), static_cast<int>(count), 0);
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long receiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
    const int n = ::recv(socket, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

// Windows Sockets has no receive that never waits on a blocking socket:
// FIONREAD tells what is waiting, and the receive then takes it at once. A
// closed connection shows as nothing waiting; the exchange then finds it.
long receiveWaiting(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
    u_long waiting = 0;
    if (::ioctlsocket(socket, static_cast<long>(FIONREAD), &waiting) != 0) return -1;
    if (waiting == 0) return 0;
    return receiveSome(socket, buffer, waiting < capacity ? waiting : capacity);
}

// Set once per connection by connectTo (acknowledgeEverySegment).
void acknowledgeAtOnce(SocketHandle /*socket*/) {}

bool isConnectionGone(int cause) {
    return cause == codeIn(failureCauses, Failure::connectionClosed) || cause == WSAECONNRESET ||
           cause == WSAECONNABORTED;
}

bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }

bool closeSocket(SocketHandle socket) { return ::closesocket(socket) == 0; }

bool closeSocketAbortively(SocketHandle socket) {
    // A linger of zero seconds makes closesocket reset the connection and
    // drop what is queued (a "hard" close).
    const LINGER dropAtOnce{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&dropAtOnce), sizeof dropAtOnce);
    return closeSocket(socket);
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "Lock keeps an SRWLOCK in one pointer");

void Lock::lock() { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }
void Lock::unlock() { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "TurnLock keeps a CONDITION_VARIABLE in one pointer");

void TurnLock::lock() {
    const auto guard = reinterpret_cast<PSRWLOCK>(&guard_);
    ::AcquireSRWLockExclusive(guard);
    const std::uint32_t ticket = nextTicket_++;
    while (serving_ != ticket) {
        ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&turnChanged_), guard, INFINITE, 0);
    }
    ::ReleaseSRWLockExclusive(guard);
}

void TurnLock::unlock() {
    const auto guard = reinterpret_cast<PSRWLOCK>(&guard_);
    ::AcquireSRWLockExclusive(guard);
    ++serving_;
    const bool waited = nextTicket_ != serving_;
    ::ReleaseSRWLockExclusive(guard);
    if (waited) ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&turnChanged_));
}

void sleepMilliseconds(unsigned milliseconds) {
    // Sleep may wake up to one clock tick early when asked for less than a
    // tick or two; sleeping again for what is left keeps the pause a floor.
    using Clock = std::chrono::steady_clock;
    const auto wake = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = Clock::now(); now < wake; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        ::Sleep(static_cast<DWORD>(left.count()));
    }
}

}  // namespace boardlink::platform

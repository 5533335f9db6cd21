/*
 * Puts the socket calls of POSIX and of Windows Sockets behind one set of functions for TCP on
 * 127.0.0.1. Each platform half supplies the same small helpers (open, connect, bound a wait, read
 * and set the last error), and the code after them is written once on top of these. Set-up builds
 * in layers: binding obtains a port, listening adds to that, and a connected pair comes from a
 * listener, a connect and an accept. The thread's last error is shared state between a failed call
 * and its report, so clean-up in between has to preserve it.
 */
#include "test_sockets.h"

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <arpa/inet.h>
#  include <dirent.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdlib>
#endif

namespace boardtest::net {

namespace {

// The number in the message is whatever lastError() holds on entry, so call this before another
// socket call can replace the cause.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(lastError())); }

#if defined(_WIN32)
// Started once for the process and never shut down, as the library does.
void startSockets() {
    // A local static is initialised once even when several threads arrive together. The result is
    // kept, so after a failed start every later call throws as well.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) fail("WSAStartup");
}

Socket openTcpSocket() {
    startSockets();
    // The socket is created non-inheritable in one step, which leaves no moment in which a child
    // process started by another thread could receive it.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

using AddressLength = int;

void setLastError(int cause) { ::WSASetLastError(cause); }
bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }

void limitWait(Socket socket, int option, int milliseconds) {
    // Windows takes this option as a count of milliseconds, unlike the timeval of POSIX. Zero
    // means no bound on either system.
    const DWORD bound = static_cast<DWORD>(milliseconds);
    ::setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&bound), sizeof bound);
}

bool connectLoopback(Socket socket, const sockaddr_in& address) {
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void setReceiveBuffer(Socket socket, int bytes) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}
#else
Socket openTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

using AddressLength = socklen_t;

// A connect that a signal interrupted goes on by itself: wait for its end.
bool finishInterruptedConnect(Socket socket) {
    // A socket becomes writable when its connect ends, whether it succeeded or failed, so the poll
    // alone does not tell the outcome; SO_ERROR does.
    pollfd writable{socket, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    // SO_ERROR hands the cause over as a value and leaves errno alone. Copying it lets
    // connectToLoopback() and its callers find it through lastError(), as after an ordinary failed
    // connect.
    errno = error;
    return error == 0;
}

void setLastError(int cause) { errno = cause; }
bool interrupted() { return errno == EINTR; }

void limitWait(Socket socket, int option, int milliseconds) {
    timeval bound{};
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. The split is
    // needed because tv_usec must stay below one million.
    bound.tv_sec = milliseconds / 1000;
    bound.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, option, &bound, sizeof bound);
}

bool connectLoopback(Socket socket, const sockaddr_in& address) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    return errno == EINTR && finishInterruptedConnect(socket);
}

void setReceiveBuffer(Socket socket, int bytes) { ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
#endif

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

#if defined(_WIN32)

int lastError() { return ::WSAGetLastError(); }

Socket acceptConnection(Socket listener) {
    const Socket socket = ::accept(listener, nullptr, nullptr);
    // Clears the inherit flag, so that the accepted socket matches those from openTcpSocket().
    if (socket != noSocket) ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return socket;
}

bool sendAll(Socket socket, const std::uint8_t* bytes, std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
        const int n = ::send(socket, reinterpret_cast<const char*>(bytes + sent), static_cast<int>(count - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

long receiveSome(Socket socket, std::uint8_t* buffer, std::size_t capacity) {
    return ::recv(socket, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
}

bool pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs) >= 0;
}

void resetOnClose(Socket socket) {
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

void closeSocket(Socket socket) { ::closesocket(socket); }

// Windows gives out handles as small multiples of 4; probing them finds every
// open socket. Other handles come and go inside the system's own libraries.
std::set<std::intptr_t> openDescriptors() {
    std::set<std::intptr_t> open;
    // Tries 4, 8, 12 and so on up to 65532. Asking for the socket type succeeds only on a socket,
    // which filters out files, threads and other handles.
    for (std::intptr_t handle = 4; handle < (1 << 16); handle += 4) {
        int type = 0;
        int length = sizeof type;
        if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) ==
            0) {
            open.insert(handle);
        }
    }
    return open;
}

bool inheritedByChildren(std::intptr_t descriptor) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(descriptor), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

#else

int lastError() { return errno; }

// The close-on-exec flag is not taken over from the listener, so accept4() sets it in the same
// step as the accept.
Socket acceptConnection(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool sendAll(Socket socket, const std::uint8_t* bytes, std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and by default
        // end the test process; with it the send fails with EPIPE.
        const ssize_t n = ::send(socket, bytes + sent, count - sent, MSG_NOSIGNAL);
        // Nothing was sent when a signal came first, so the same bytes are tried again. A send
        // bound that runs out gives EAGAIN instead and ends the loop. The bound counts for each
        // send, so a slowly reading peer can make the whole call last longer.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

long sendWithoutWaiting(Socket socket, const std::uint8_t* bytes, std::size_t count) {
    const ssize_t n = ::send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long receiveWithoutWaiting(Socket socket, std::uint8_t* buffer, std::size_t capacity) {
    const ssize_t n = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    // recv() returns 0 for a closed peer, but here 0 means that nothing has arrived yet, so the
    // close is reported as -1.
    if (n == 0) return -1;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long receiveSome(Socket socket, std::uint8_t* buffer, std::size_t capacity) {
    return ::recv(socket, buffer, capacity, 0);
}

bool pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    // After an interruption poll() leaves revents untouched. Callers should set it to 0
    // beforehand, as FakeBoard::serve() does, so that true with no entry marked reads as nothing
    // ready.
    return ::poll(entries, count, timeoutMs) >= 0 || errno == EINTR;
}

void resetOnClose(Socket socket) {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void closeSocket(Socket socket) { ::close(socket); }

std::set<std::intptr_t> openDescriptors() {
    std::set<std::intptr_t> open;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return open;
    // Reading the folder needs a descriptor of its own, which is listed too. It is left out
    // because it is closed before the set is returned.
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const long descriptor = std::strtol(entry->d_name, nullptr, 10);
        if (descriptor != own) open.insert(descriptor);
    }
    ::closedir(directory);
    return open;
}

bool inheritedByChildren(std::intptr_t descriptor) {
    const int flags = ::fcntl(static_cast<int>(descriptor), F_GETFD);
    // A descriptor that is not open makes fcntl() return -1 and counts as not inherited.
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

#endif

void limitSendWait(Socket socket, int milliseconds) { limitWait(socket, SO_SNDTIMEO, milliseconds); }
void limitReceiveWait(Socket socket, int milliseconds) { limitWait(socket, SO_RCVTIMEO, milliseconds); }

void sendEachAtOnce(Socket socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool receiveAll(Socket socket, std::uint8_t* buffer, std::size_t count) {
    for (std::size_t received = 0; received < count;) {
        const long n = receiveSome(socket, buffer + received, count - received);
        if (n > 0)
            received += static_cast<std::size_t>(n);
        else if (n == 0 || !interrupted())
            return false;
    }
    return true;
}

namespace {

// Reports the cause of the step that failed, not that of the close.
[[noreturn]] void closeAndFail(Socket socket, const std::string& what) {
    const int cause = lastError();
    closeSocket(socket);
    setLastError(cause);
    fail(what);
}

}  // namespace

Socket connectToLoopback(std::uint16_t port, int receiveBufferBytes) {
    const Socket socket = openTcpSocket();
    if (socket == noSocket) return noSocket;
    if (receiveBufferBytes > 0) setReceiveBuffer(socket, receiveBufferBytes);
    if (connectLoopback(socket, loopbackAddress(port))) return socket;
    // Closing may overwrite the last error, so the connect's cause is saved first and put back for
    // the caller.
    const int cause = lastError();
    closeSocket(socket);
    setLastError(cause);
    return noSocket;
}

Socket bindLoopback(std::uint16_t& port) {
    const Socket socket = openTcpSocket();
    if (socket == noSocket) fail("socket");
    // Port 0 asks the system for a free port. getsockname() then overwrites address with the one
    // chosen, which is converted from network byte order for the caller.
    sockaddr_in address = loopbackAddress(0);
    AddressLength length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeAndFail(socket, "bind 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return socket;
}

Socket listenOnLoopback(std::uint16_t& port, int backlog) {
    const Socket listener = bindLoopback(port);
    if (::listen(listener, backlog) != 0) closeAndFail(listener, "listen on 127.0.0.1");
    return listener;
}

void connectedPair(Socket& readEnd, Socket& writeEnd) {
    std::uint16_t port = 0;
    const Socket listener = listenOnLoopback(port, 1);
    // One thread can do both ends: the system completes the connection into the listener's
    // backlog, so the connect returns before accept is called.
    writeEnd = connectToLoopback(port);
    if (writeEnd == noSocket) fail("connect to 127.0.0.1");
    readEnd = acceptConnection(listener);
    // The listener was needed only to make the pair; closing it leaves the accepted connection
    // open.
    closeSocket(listener);
    if (readEnd == noSocket) fail("accept");
}

}  // namespace boardtest::net

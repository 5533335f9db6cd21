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
#  include <sys/socket.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdlib>
#endif

namespace boardtest::net {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(lastError())); }

#if defined(_WIN32)
// Started once for the process and never shut down, as the library does.
void startSockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) fail("WSAStartup");
}

Socket openTcpSocket() {
    startSockets();
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

using AddressLength = int;
#else
Socket openTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

using AddressLength = socklen_t;
#endif

}  // namespace

#if defined(_WIN32)

int lastError() { return ::WSAGetLastError(); }

Socket acceptConnection(Socket listener) {
    const Socket socket = ::accept(listener, nullptr, nullptr);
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

void limitSendWait(Socket socket, int milliseconds) {
    const DWORD bound = static_cast<DWORD>(milliseconds);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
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

Socket acceptConnection(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool sendAll(Socket socket, const std::uint8_t* bytes, std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(socket, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void limitSendWait(Socket socket, int milliseconds) {
    timeval bound{};
    bound.tv_sec = milliseconds / 1000;
    bound.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

long receiveSome(Socket socket, std::uint8_t* buffer, std::size_t capacity) {
    return ::recv(socket, buffer, capacity, 0);
}

bool pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::poll(entries, count, timeoutMs) >= 0 || errno == EINTR;
}

void resetOnClose(Socket socket) {
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void closeSocket(Socket socket) { ::close(socket); }

std::set<std::intptr_t> openDescriptors() {
    std::set<std::intptr_t> open;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return open;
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
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

#endif

Socket bindLoopback(std::uint16_t& port) {
    const Socket socket = openTcpSocket();
    if (socket == noSocket) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("bind 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return socket;
}

Socket listenOnLoopback(std::uint16_t& port, int backlog) {
    const Socket listener = bindLoopback(port);
    if (::listen(listener, backlog) != 0) fail("listen");
    return listener;
}

void connectedPair(Socket& readEnd, Socket& writeEnd) {
    std::uint16_t port = 0;
    const Socket listener = listenOnLoopback(port, 1);
    writeEnd = openTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (writeEnd == noSocket || ::connect(writeEnd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect to 127.0.0.1");
    }
    readEnd = acceptConnection(listener);
    closeSocket(listener);
    if (readEnd == noSocket) fail("accept");
}

}  // namespace boardtest::net

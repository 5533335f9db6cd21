// The loopback sockets of the tests, the benchmarks and the fuzzers, and the
// descriptor checks of the tests, on POSIX sockets or on Windows Sockets, so
// that the same tests run on both. Set-up that cannot go on (no socket, no
// port to listen on) throws std::runtime_error; calls whose failure a test
// may expect return it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <poll.h>
#  include <sys/socket.h>
#endif

namespace boardtest::net {

#if defined(_WIN32)
using Socket = SOCKET;
inline constexpr Socket noSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
#else
using Socket = int;
inline constexpr Socket noSocket = -1;
using PollEntry = pollfd;
#endif

// The cause of the last failed socket call of this thread.
int lastError();

// A TCP socket bound to 127.0.0.1 at a port of the system's choosing, not
// listening (connections to it are refused), or listening.
Socket bindLoopback(std::uint16_t& port);
Socket listenOnLoopback(std::uint16_t& port, int backlog);
Socket acceptConnection(Socket listener);
// A connection to 127.0.0.1:port, or noSocket with lastError() telling why.
// A receive buffer of receiveBufferBytes, when not 0, is set before the
// connection is made, so that the window it announces follows it. A connect
// that a signal interrupts is waited for.
Socket connectToLoopback(std::uint16_t port, int receiveBufferBytes = 0);
// Two connected sockets: what is sent on one end can be read on the other.
void connectedPair(Socket& readEnd, Socket& writeEnd);

// Sends all bytes unless the connection fails, or a send waits longer than
// the socket's send bound; false then. Never raises a signal.
bool sendAll(Socket socket, const std::uint8_t* bytes, std::size_t count);
// Bounds how long each send on the socket may wait for the peer to read,
// and how long each receive may wait for bytes.
void limitSendWait(Socket socket, int milliseconds);
void limitReceiveWait(Socket socket, int milliseconds);
// Sends every piece as it comes, rather than holding a small one back until
// the peer has acknowledged the one before (Nagle's algorithm).
void sendEachAtOnce(Socket socket);
// The count received, 0 when the peer has closed, negative on error.
long receiveSome(Socket socket, std::uint8_t* buffer, std::size_t capacity);
// Receives exactly count bytes; false when the connection ends or fails first.
bool receiveAll(Socket socket, std::uint8_t* buffer, std::size_t count);
// Like poll(); false on an error other than an interruption.
bool pollSockets(PollEntry* entries, std::size_t count, int timeoutMs);
// Makes the next close reset the connection instead of closing it in order.
void resetOnClose(Socket socket);
void closeSocket(Socket socket);

// The descriptors that the process holds open (on Windows its sockets), and
// whether one of them would be inherited by a child process.
std::set<std::intptr_t> openDescriptors();
bool inheritedByChildren(std::intptr_t descriptor);

#if !defined(_WIN32)
// One send or receive that never waits: the count of bytes, 0 when none
// could go out or none has arrived (or a signal came first), or -1 when the
// connection failed or, for a receive, the peer has closed it.
long sendWithoutWaiting(Socket socket, const std::uint8_t* bytes, std::size_t count);
long receiveWithoutWaiting(Socket socket, std::uint8_t* buffer, std::size_t capacity);
#endif

}  // namespace boardtest::net

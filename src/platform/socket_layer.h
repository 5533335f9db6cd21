// The operating system's sockets and sleep, behind the few calls that the
// link needs. Each call leaves the cause of a failure where the platform keeps
// it (errno on POSIX, WSAGetLastError() on Windows), so that callers of the
// library can read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/failure_causes.h"

namespace boardlink::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle invalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle invalidSocket = -1;
#endif

// Leaves a cause (src/platform/failure_causes.h) in the platform's code.
void reportFailure(Failure cause);
int lastFailure();
void restoreFailure(int cause);
// The table's words for a cause that a call left, such as "timed out";
// "error N" for a code that the table does not name. Writes into text (room for 24 bytes).
const char* describeFailure(int cause, char (&text)[24]);

// The cause of a call's first failed step, kept while later steps and
// clean-ups run (any of them may change what the platform holds: Windows
// Sockets clears it on success) and left for the caller with the result.
class FirstFailure {
public:
    // Passes the step's result through.
    bool note(bool succeeded) {
        if (!succeeded && !failed_) {
            failed_ = true;
            cause_ = lastFailure();
        }
        return succeeded;
    }
    bool failed() const { return failed_; }
    // True when no step failed; otherwise false, with the first failure's cause left.
    bool result() const {
        if (failed_) restoreFailure(cause_);
        return !failed_;
    }

private:
    bool failed_ = false;
    int cause_ = 0;
};

// Makes the socket interface usable; a no-op where it always is.
void startSockets();

// An IPv4 TCP stream socket, non-blocking until connectTo has connected it,
// and not inherited by child processes; or invalidSocket.
SocketHandle openStreamSocket();

// Converts dotted-decimal text to an IPv4 address in network byte order, as
// inet_addr does; false when the text is not an address.
bool parseAddress(const char* text, std::uint32_t& address);

// The two waits of a socket: for room to send, and for bytes to receive.
enum class Direction { send, receive };

// How long a blocking send or receive on the socket waits before it fails with timedOut.
bool setWait(SocketHandle socket, Direction direction, int milliseconds);

// Connects a socket from openStreamSocket to address (network byte order)
// and port (host byte order), giving up after timeoutMs; afterwards the
// socket blocks, a send waits at most sendWaitMs and a receive at most
// receiveWaitMs. A socket that would be connected to itself counts as refused.
bool connectTo(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs, int sendWaitMs,
               int receiveWaitMs);

// One send call: the count of bytes that went out, or -1 on failure. When mayWait
// is false it takes only what fits at once and returns 0 when nothing does.
// Never raises a signal when the peer has gone.
long sendSome(SocketHandle socket, const std::uint8_t* bytes, std::size_t count, bool mayWait);

// One receive call: what has arrived, at most capacity bytes, waiting for
// something first: the count, 0 when the peer has closed the connection, or
// -1 on failure (timedOut when the wait ran out).
long receiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity);

// One receive that never waits, of bytes that arrived while no command
// waited for them: the count, 0 when none are waiting, or -1 on failure
// (connectionClosed when the peer has closed the connection). Where the
// platform cannot tell a closed connection without waiting, 0.
long receiveWaiting(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity);

// After a receive that returned data: acknowledges it at once, rather than
// leaving the acknowledgement to ride on the next frame. A board whose stack
// holds a small segment back until its last one is acknowledged (Nagle's
// algorithm, the default of most embedded stacks) then sends a duplicate or
// a stray tail as soon as it is made, so that it waits before the next frame
// and is dropped, instead of leaving just after the frame as its reply.
// Linux clears the setting after every acknowledgement, so it is set each
// time; where the platform acknowledges every segment for the whole
// connection (set by connectTo), this does nothing.
void acknowledgeAtOnce(SocketHandle socket);

// Whether a cause that a receive left says that the board closed or reset
// the connection.
bool isConnectionGone(int cause);

// After a send or receive returned -1: whether a signal interrupted it, so
// that it may be made again.
bool interrupted();

bool closeSocket(SocketHandle socket);

// Closes a connection that may still hold a frame the board has not
// acknowledged: the system drops what is unsent or unacknowledged and resets
// the connection, instead of going on sending it after the close, so that a
// frame of a failed command cannot reach the board minutes later (after a
// partition heals) and overwrite a newer command's work.
bool closeSocketAbortively(SocketHandle socket);

// Suspends the calling thread for at least the given time, resuming after signals.
void sleepMilliseconds(unsigned milliseconds);

}  // namespace boardlink::platform

// The socket layer on its own, for what the library's interface cannot arrange.
#include "platform/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "test_sockets.h"

namespace boardtest {
namespace {

namespace platform = boardlink::platform;

// Connecting to a loopback port where nothing listens meets the socket itself
// when the socket's own end has that port (TCP's simultaneous open); Connect's
// own socket can be given such a port by the system. Bound so on purpose here.
TEST(SocketLayer, ASocketThatWouldBeConnectedToItselfIsRefused) {
    const platform::SocketHandle socket = platform::openStreamSocket();
    ASSERT_NE(socket, platform::invalidSocket);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof own;
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length), 0);

    errno = 0;
    EXPECT_FALSE(platform::connectTo(socket, own.sin_addr.s_addr, ntohs(own.sin_port), 3000, 3000, 3000));
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(socket);
}

// The socket connects without an fcntl and without a bind: it is blocking
// and close-on-exec from creation (the connect is bounded by its send
// time-out), and has no local port before connect picks one per destination
// (so that ports left in TIME_WAIT by links that reconnect often serve again
// towards other boards).
TEST(SocketLayer, AStreamSocketBlocksAndIsNotInheritedFromCreation) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof board;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&board), sizeof board), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&board), &length), 0);

    const platform::SocketHandle socket = platform::openStreamSocket();
    ASSERT_NE(socket, platform::invalidSocket);
    EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_in local{};
    length = sizeof local;
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(local.sin_port, 0);

    ASSERT_TRUE(platform::connectTo(socket, board.sin_addr.s_addr, ntohs(board.sin_port), 3000, 3000, 3000));
    EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
    ::close(socket);
    ::close(listener);
}

int waitOf(int socket, int option) {
    timeval wait{};
    socklen_t length = sizeof wait;
    if (::getsockopt(socket, SOL_SOCKET, option, &wait, &length) != 0) return -1;
    return static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
}

// The connect is bounded by the socket's send time-out; once connected, the
// socket's waits are the send and reply bounds, whether or not they equal
// the connect bound. A board that does not accept (a full backlog) makes
// the connect give up after its own bound.
TEST(SocketLayer, TheConnectBoundHoldsAndTheSocketKeepsTheSendAndReplyBoundsAfter) {
    struct Bounds {
        int connectMs, sendMs, receiveMs;
    };
    const Bounds table[] = {{3000, 3000, 3000}, {200, 1500, 2500}, {2500, 700, 300}};
    std::uint16_t port = 0;
    const boardtest::net::Socket listener = boardtest::net::listenOnLoopback(port, 0);
    for (const Bounds& bounds : table) {
        SCOPED_TRACE(std::to_string(bounds.connectMs) + " " + std::to_string(bounds.sendMs));
        const platform::SocketHandle socket = platform::openStreamSocket();
        ASSERT_TRUE(platform::connectTo(socket, htonl(INADDR_LOOPBACK), port, bounds.connectMs, bounds.sendMs,
                                        bounds.receiveMs));
        EXPECT_EQ(waitOf(socket, SO_SNDTIMEO), bounds.sendMs);
        EXPECT_EQ(waitOf(socket, SO_RCVTIMEO), bounds.receiveMs);
        const platform::SocketHandle unanswered = platform::openStreamSocket();
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        if (bounds.connectMs < 1000) {
            EXPECT_FALSE(platform::connectTo(unanswered, htonl(INADDR_LOOPBACK), port, bounds.connectMs, 3000, 3000));
            EXPECT_EQ(errno, ETIMEDOUT);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_GE(elapsed, std::chrono::milliseconds(bounds.connectMs - 10));
            EXPECT_LT(elapsed, std::chrono::milliseconds(bounds.connectMs * 5));
        }
        ::close(unanswered);
        ::close(socket);
        // The backlog's one connection is not accepted, so that the next connect finds room.
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted >= 0) ::close(accepted);
    }
    boardtest::net::closeSocket(listener);
}

// The receive before a frame: nothing waiting is 0 at once, waiting bytes are
// taken, and a connection that the peer closed is a failure.
TEST(SocketLayer, AReceiveOfWaitingBytesNeverWaits) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(platform::receiveWaiting(ends[0], buffer, sizeof buffer), 0);
    const std::uint8_t stale[3] = {1, 2, 3};
    ASSERT_EQ(::write(ends[1], stale, sizeof stale), 3);
    EXPECT_EQ(platform::receiveWaiting(ends[0], buffer, sizeof buffer), 3);
    EXPECT_EQ(platform::receiveWaiting(ends[0], buffer, sizeof buffer), 0);
    ::close(ends[1]);
    errno = 0;
    EXPECT_EQ(platform::receiveWaiting(ends[0], buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(ends[0]);
}

}  // namespace
}  // namespace boardtest

// Every cause the library reports is left in a code of its own, which the
// trace describes in the table's words; any other code keeps its number.
TEST(SocketLayer, EachReportedCauseIsDescribedInTheTablesWords) {
    using boardlink::platform::Failure;
    char text[24];
    std::set<int> codes;
    for (const Failure failure : {Failure::invalidArgument, Failure::notConnected, Failure::timedOut,
                                  Failure::connectionClosed, Failure::replyTooLong, Failure::outOfMemory}) {
        boardlink::platform::reportFailure(failure);
        const int code = boardlink::platform::lastFailure();
        EXPECT_TRUE(codes.insert(code).second) << "two causes share code " << code;
        EXPECT_STRNE(boardlink::platform::describeFailure(code, text), text) << code;
    }
    boardlink::platform::reportFailure(Failure::connectionClosed);
    EXPECT_STREQ(boardlink::platform::describeFailure(boardlink::platform::lastFailure(), text),
                 "connection closed by the board");
    EXPECT_STREQ(boardlink::platform::describeFailure(123456, text), "error 123456");
}

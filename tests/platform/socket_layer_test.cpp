// The socket layer on its own, for what the library's interface cannot arrange.
#include "platform/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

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

// The socket connects without an fcntl first and without a bind: it is
// non-blocking and close-on-exec from creation, has no local port before
// connect picks one per destination (so that ports left in TIME_WAIT by
// links that reconnect often serve again towards other boards), and blocks
// once connected, as the exchanges need.
TEST(SocketLayer, AStreamSocketIsNonBlockingUntilConnectedAndBlocksAfter) {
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
    EXPECT_NE(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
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

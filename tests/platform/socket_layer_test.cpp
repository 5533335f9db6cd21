// The socket layer on its own, for what the library's interface cannot arrange.
#include "platform/socket_layer.h"

#include <arpa/inet.h>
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

// Every port bound before its connection stays taken for a minute after the
// connection closes (TIME_WAIT), so reconnecting hundreds of times a second
// would run out of ports; a port taken only when the connection is made can
// serve again towards another board.
TEST(SocketLayer, BindingTheLocalEndTakesNoPortBeforeTheConnection) {
    const platform::SocketHandle socket = platform::openStreamSocket();
    ASSERT_NE(socket, platform::invalidSocket);
    ASSERT_TRUE(platform::bindAnyLocal(socket));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(local.sin_port, 0);
    ::close(socket);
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

// The socket layer on its own, for what the library's interface cannot arrange.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_layer.h"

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
    EXPECT_FALSE(platform::connectTo(socket, own.sin_addr.s_addr, ntohs(own.sin_port), 3000, 3000));
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(socket);
}

}  // namespace
}  // namespace boardtest

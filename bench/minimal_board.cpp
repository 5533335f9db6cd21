#include "minimal_board.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

constexpr std::size_t frameSize = 256;
constexpr std::size_t registerReplySize = 3;
constexpr std::uint8_t i2cCommand = 0xF1;
constexpr std::uint8_t i2cRead = 1;

const std::array<std::uint8_t, frameSize> replyBytes = [] {
    std::array<std::uint8_t, frameSize> bytes{};
    bytes.fill(0xA5);
    bytes[0] = 0xF0;
    bytes[1] = MinimalBoard::registerValue & 0xFF;
    bytes[2] = MinimalBoard::registerValue >> 8;
    return bytes;
}();

std::size_t replySizeFor(const std::array<std::uint8_t, frameSize>& frame) {
    if (frame[0] == i2cCommand && frame[2] == i2cRead && frame[3] > registerReplySize) return frame[3];
    return registerReplySize;
}

bool sendReply(int socket, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(socket, replyBytes.data() + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}

[[noreturn]] void failToStart(const char* step) {
    throw std::runtime_error(std::string("minimal board: ") + step + ": " + std::strerror(errno));
}

void watch(int poller, int descriptor) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, descriptor, &event) != 0) failToStart("epoll_ctl");
}

}  // namespace

MinimalBoard::MinimalBoard(Serving serving) : serving_(serving) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    try {
        if (listener_ < 0 || poller_ < 0 || wake_ < 0) failToStart("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            failToStart("listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        watch(poller_, listener_);
        watch(poller_, wake_);
    } catch (...) {
        for (const int descriptor : {listener_, poller_, wake_}) {
            if (descriptor >= 0) ::close(descriptor);
        }
        throw;
    }
    thread_ = std::thread([this] { serve(); });
}

MinimalBoard::~MinimalBoard() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [socket, answerer] : answerers_) {
        ::shutdown(socket, SHUT_RDWR);  // wakes its thread's receive
        answerer.join();
        ::close(socket);
    }
    for (const auto& [socket, connection] : connections_) ::close(socket);
    ::close(listener_);
    ::close(poller_);
    ::close(wake_);
}

void MinimalBoard::serve() {
    epoll_event ready[64];
    for (;;) {
        const int count = ::epoll_wait(poller_, ready, 64, -1);
        if (count < 0 && errno != EINTR) return;
        for (int i = 0; i < count; ++i) {
            const int descriptor = ready[i].data.fd;
            if (descriptor == wake_) return;
            if (descriptor == listener_) {
                accept();
                continue;
            }
            const auto found = connections_.find(descriptor);
            if (found != connections_.end() && !readFrom(descriptor, *found->second)) drop(descriptor);
        }
    }
}

void MinimalBoard::accept() {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return;
    if (serving_ == Serving::threadPerConnection) {
        answerers_.emplace_back(socket, std::thread([this, socket] { answerAlone(socket); }));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = socket;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, socket, &event) != 0) {
        ::close(socket);
        return;
    }
    connections_[socket] = std::make_unique<Connection>();
}

// One receive per readiness, never past the frame, so that a frame that
// arrives whole costs one receive and one send; false when the connection is done.
bool MinimalBoard::readFrom(int socket, Connection& connection) {
    const ssize_t n = ::recv(socket, connection.frame.data() + connection.filled, frameSize - connection.filled, 0);
    if (n < 0) return errno == EINTR;
    if (n == 0) return false;
    connection.filled += static_cast<std::size_t>(n);
    if (connection.filled < frameSize) return true;
    connection.filled = 0;
    frames_.fetch_add(1, std::memory_order_release);
    return sendReply(socket, replySizeFor(connection.frame));
}

// A connection's own thread: blocking receives, one send per frame, until the
// peer closes or the board stops. The socket is closed when the board stops.
void MinimalBoard::answerAlone(int socket) {
    Connection connection;
    while (readFrom(socket, connection)) {
    }
}

void MinimalBoard::drop(int socket) {
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, socket, nullptr);
    ::close(socket);
    connections_.erase(socket);
}

}  // namespace bench

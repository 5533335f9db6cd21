/*
 * Answers 256-byte command frames from one constant buffer and counts them. The serving thread
 * waits in epoll on the listener, an eventfd and, in oneThread mode, the client sockets, whose
 * partly received frames are kept by descriptor. With threadPerConnection it only accepts, and
 * each client's thread runs the same receive-and-reply step in a loop. The frame counter is atomic
 * because several threads may add to it while another reads it.
 */
#include "minimal_board.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "test_sockets.h"

namespace bench {

namespace {

namespace net = boardtest::net;

using namespace boardsim;

const CommandFrame replyBytes = [] {
    CommandFrame bytes{};
    bytes.fill(0xA5);
    bytes[frameOffset::command] = commandByte::registerAccess;
    putWord(bytes, replyOffset::registerValue, MinimalBoard::registerValue);
    return bytes;
}();

// A reply is never shorter than a register's 3 bytes: an I2C read of 64 gets 64 bytes, one of 2
// still gets 3. The count is a single byte, so at most 255 bytes of the buffer are sent.
std::size_t replySizeFor(const CommandFrame& frame) {
    const std::uint8_t count = frame[frameOffset::i2cCount];
    if (frame[frameOffset::command] == commandByte::i2c && frame[frameOffset::i2cDirection] == i2cDirection::read &&
        count > registerReplySize)
        return count;
    return registerReplySize;
}

bool sendReply(int socket, std::size_t size) { return net::sendAll(socket, replyBytes.data(), size); }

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
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    try {
        if (poller_ < 0 || wake_ < 0) failToStart("epoll and eventfd");
        listener_ = net::listenOnLoopback(port_, SOMAXCONN);
        watch(poller_, listener_);
        watch(poller_, wake_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptors opened so far
        // are closed here; those still at -1 were never opened.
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
    // Joined before answerers_ is walked, since the serving thread may still be adding to it.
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
        // After EINTR count is -1, so the loop below is skipped and the wait starts again.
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
    const int socket = net::acceptConnection(listener_);
    if (socket < 0) return;
    if (serving_ == Serving::threadPerConnection) {
        // These sockets never enter epoll or connections_; the pair keeps the descriptor open
        // until the destructor has joined its thread.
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
    // Adding the entry after epoll_ctl is in order: this same thread handles the events, so none
    // is looked up before the entry exists.
    connections_[socket] = std::make_unique<Connection>();
}

// One receive per readiness, never past the frame, so that a frame that
// arrives whole costs one receive and one send; false when the connection is done.
bool MinimalBoard::readFrom(int socket, Connection& connection) {
    const long n =
        net::receiveSome(socket, connection.frame.data() + connection.filled, commandFrameSize - connection.filled);
    // An interrupted receive keeps the connection and the bytes gathered so far.
    if (n < 0) return errno == EINTR;
    if (n == 0) return false;
    connection.filled += static_cast<std::size_t>(n);
    // If 100 bytes arrive first, the next call asks for the remaining 156.
    if (connection.filled < commandFrameSize) return true;
    connection.filled = 0;
    // Counted before the reply goes out, so that a client holding its reply finds its frame in
    // framesServed().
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
    // Destroys the Connection that readFrom used, so this must come after readFrom has returned.
    connections_.erase(socket);
}

}  // namespace bench

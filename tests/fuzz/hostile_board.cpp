/*
 * Plays a board on a loopback port by script: the test says which connections and frames to expect
 * and how to answer them, and a thread of the board's own accepts, compares and replies.
 * Connections are matched to the script by the order in which they arrive, frames by their order
 * within a connection. The script, the counts and the first fault are shared under mutex_, while
 * the open connections belong to the serving thread until it is joined. The test hands that thread
 * one request at a time and wakes it through a pipe. A round announces connections before their
 * frames, lets the library run, calls settle, reads the fault and clears everything with closeAll.
 */
#include "hostile_board.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "test_sockets.h"

namespace fuzzcheck {

namespace {

namespace net = boardtest::net;

// perror prints errno, so call this straight after the call that failed.
[[noreturn]] void giveUp(const char* what) {
    std::perror(what);
    std::abort();
}

// The library may have gone already: errors are the library's business.
void sendAllBytes(int socket, const Bytes& bytes) { net::sendAll(socket, bytes.data(), bytes.size()); }

// Bytes the kernel has received but nobody has read. An error counts as none, so a broken socket
// does not keep settle waiting.
int unread(int socket) {
    int bytes = 0;
    return ::ioctl(socket, SIOCINQ, &bytes) == 0 ? bytes : 0;
}

std::string mismatch(int connection, const CommandFrame& expected, const CommandFrame& got) {
    std::string text = "connection " + std::to_string(connection) + ": frame differs from the expected one at";
    int shown = 0;
    // Lists at most eight differences, so that a wholly different frame still gives a readable
    // message.
    for (std::size_t i = 0; i < got.size() && shown < 8; ++i) {
        if (got[i] == expected[i]) continue;
        char item[48];
        std::snprintf(item, sizeof item, " byte %zu (0x%02X, expected 0x%02X)", i, got[i], expected[i]);
        text += item;
        ++shown;
    }
    return text;
}

}  // namespace

HostileBoard::HostileBoard() {
    listener_ = net::listenOnLoopback(port_, SOMAXCONN);
    int wake[2];
    // Non-blocking at both ends: the serving thread can drain the pipe until it is empty, and
    // wake() does not hang on a full one.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) giveUp("hostile board: pipe");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // Started last, because serve() uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

HostileBoard::~HostileBoard() {
    {
        const std::lock_guard lock(mutex_);
        request_ = Request::stop;
    }
    wake();
    // Only after the join may the connections be touched from here, and the descriptors closed
    // without the thread still polling them.
    thread_.join();
    for (const Connection& connection : connections_) ::close(connection.socket);
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

// The first call describes connection 0, the next connection 1, and so on. An announcement must be
// in place before the library connects, or the connection counts as unexpected.
void HostileBoard::expectConnection(Bytes greeting) {
    const std::lock_guard lock(mutex_);
    expected_.push_back({std::move(greeting), {}});
}

void HostileBoard::expectFrame(int connection, BoardAnswer answer) {
    const std::lock_guard lock(mutex_);
    // at() throws when the connection has not been announced yet.
    expected_.at(static_cast<std::size_t>(connection)).answers.push_back(std::move(answer));
    ++unanswered_;
}

// Waits until the serving thread finds the script played out and nothing left to read; false means
// the limit passed first.
bool HostileBoard::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    request_ = Request::settle;
    requestDone_ = false;
    lock.unlock();
    wake();
    lock.lock();
    // requestDone_ is checked before waiting, so a thread that finished before this point is not
    // missed.
    if (done_.wait_for(lock, limit, [&] { return requestDone_; })) return true;
    // Withdrawn, so that the serving thread does not complete a settle nobody waits for any more.
    request_ = Request::none;
    if (fault_.empty()) {
        fault_ = "board did not settle: " + std::to_string(expected_.size()) + " connections expected, " +
                 std::to_string(unanswered_) + " frames still unanswered";
    }
    return false;
}

std::string HostileBoard::fault() const {
    const std::lock_guard lock(mutex_);
    return fault_;
}

// Returns once the connections are closed and script, counts and fault are cleared, so the next
// connection is number 0 again. It has no time limit: an answer in progress, with its delays, is
// finished first.
void HostileBoard::closeAll() {
    std::unique_lock lock(mutex_);
    request_ = Request::closeAll;
    requestDone_ = false;
    lock.unlock();
    wake();
    lock.lock();
    done_.wait(lock, [&] { return requestDone_; });
}

void HostileBoard::wake() {
    const char byte = 'w';
    // A full pipe may refuse the byte, which does no harm, since the bytes already in it wake the
    // thread.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

HostileBoard::Request HostileBoard::takeRequest() {
    const std::lock_guard lock(mutex_);
    return request_;
}

void HostileBoard::finish(Request request) {
    const std::lock_guard lock(mutex_);
    // The caller may have given up on the request or replaced it meanwhile; then there is nobody
    // to tell.
    if (request_ != request) return;
    request_ = Request::none;
    requestDone_ = true;
    done_.notify_all();
}

void HostileBoard::noteFault(std::string what) {
    const std::lock_guard lock(mutex_);
    // The first fault stays, since later ones may merely follow from it.
    if (fault_.empty()) fault_ = std::move(what);
}

void HostileBoard::serve() {
    for (;;) {
        // Read before each poll. A request made after this leaves a byte in the pipe, so the poll
        // returns at once and the next round sees it.
        const Request request = takeRequest();
        if (request == Request::stop) return;
        if (request == Request::closeAll) {
            for (const Connection& connection : connections_) ::close(connection.socket);
            connections_.clear();
            {
                const std::lock_guard lock(mutex_);
                expected_.clear();
                unanswered_ = 0;
                fault_.clear();
                accepted_ = 0;
            }
            finish(Request::closeAll);
        }
        if (request == Request::settle && quiet()) finish(Request::settle);

        // The order is relied on below: the pipe is entry 0, the listener entry 1, and connection
        // i entry i + 2.
        std::vector<pollfd> watched{{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Connection& connection : connections_) watched.push_back({connection.socket, POLLIN, 0});
        // While a settle is asked for, look again soon: a frame half read raises no new event.
        const timespec soon{0, 50'000};
        const int ready =
            ::ppoll(watched.data(), watched.size(), request == Request::settle ? &soon : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            giveUp("hostile board: poll");
        }
        if (watched[0].revents != 0) {
            char drained[64];
            while (::read(wakeRead_, drained, sizeof drained) > 0) {
            }
        }
        // Counted before accepting, because a new connection is appended to connections_ but has
        // no entry in watched this round.
        const std::size_t watchedConnections = connections_.size();
        if (watched[1].revents != 0) acceptConnection();
        for (std::size_t i = 0; i < watchedConnections; ++i) {
            // A finished connection is only marked, since erasing it here would shift the ones
            // behind it away from their entries.
            if (watched[i + 2].revents != 0 && !readFrom(connections_[i])) connections_[i].socket = -1;
        }
        std::erase_if(connections_, [](const Connection& connection) { return connection.socket < 0; });
    }
}

void HostileBoard::acceptConnection() {
    const int socket = net::acceptConnection(listener_);
    if (socket < 0) return;
    // Pieces go out as they are sent, not held back for an acknowledgement.
    const int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    Bytes greeting;
    int id = 0;
    {
        const std::lock_guard lock(mutex_);
        // Unexpected connections take a number too, and stay open, so their frames are read and
        // reported like the others.
        id = accepted_++;
        if (static_cast<std::size_t>(id) < expected_.size()) {
            greeting = expected_[static_cast<std::size_t>(id)].greeting;
        } else if (fault_.empty()) {
            fault_ = "connection " + std::to_string(id) + " came unexpected";
        }
    }
    // Sent without the lock, so that a slow send does not hold up the test's calls.
    sendAllBytes(socket, greeting);
    connections_.push_back({id, socket, {}});
}

// False when the connection is finished: the library closed it, or an answer did.
bool HostileBoard::readFrom(Connection& connection) {
    std::uint8_t chunk[4096];
    const long n = net::receiveSome(connection.socket, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        closeConnection(connection, "the library closed it");
        return false;
    }
    bool open = true;
    // One read may complete several frames or none. After an answer that closes the connection the
    // remaining frames are dropped, as their socket is gone.
    connection.frames.feed(std::span(chunk, static_cast<std::size_t>(n)), [&](const CommandFrame& frame) {
        if (open) open = answer(connection, frame);
    });
    return open;
}

void HostileBoard::closeConnection(const Connection& connection, const char* reason) {
    ::close(connection.socket);
    const std::lock_guard lock(mutex_);
    const auto id = static_cast<std::size_t>(connection.id);
    // A close is a fault only while frames are still expected here. For a planned close its own
    // answer has already left the list, so just the later ones count.
    if (id < expected_.size() && !expected_[id].answers.empty() && fault_.empty()) {
        fault_ = "connection " + std::to_string(connection.id) + " closed (" + reason + ") with " +
                 std::to_string(expected_[id].answers.size()) + " expected frames not received";
    }
}

// Takes the next planned answer under the lock, then waits and sends without it. A frame beyond
// the script is noted and gets no reply.
bool HostileBoard::answer(Connection& connection, const CommandFrame& frame) {
    BoardAnswer planned;
    {
        const std::lock_guard lock(mutex_);
        const auto id = static_cast<std::size_t>(connection.id);
        if (id >= expected_.size() || expected_[id].answers.empty()) {
            if (fault_.empty()) fault_ = "connection " + std::to_string(connection.id) + ": unexpected frame";
            return true;
        }
        planned = std::move(expected_[id].answers.front());
        expected_[id].answers.pop_front();
    }
    // A wrong frame is noted but still gets its planned answer, so the exchange goes on.
    if (frame != planned.expected) noteFault(mismatch(connection.id, planned.expected, frame));

    std::this_thread::sleep_for(planned.delay);
    for (std::size_t i = 0; i < planned.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(planned.gap);
        sendAllBytes(connection.socket, planned.pieces[i]);
    }
    // Must come before the close below, which is when the reset takes effect.
    if (planned.then == BoardAnswer::Then::reset) {
        net::resetOnClose(connection.socket);
    }
    const bool open = planned.then == BoardAnswer::Then::stayOpen;
    if (!open) closeConnection(connection, "as planned");
    const std::lock_guard lock(mutex_);
    // Lowered only after the last piece, so a settle that times out during the delays still
    // reports this frame as unanswered.
    --unanswered_;
    return open;
}

// Everything expected has happened and nothing is left to read.
bool HostileBoard::quiet() const {
    {
        const std::lock_guard lock(mutex_);
        // One connection too many also fails this, so settle then runs to its limit.
        if (static_cast<std::size_t>(accepted_) != expected_.size() || unanswered_ != 0) return false;
    }
    // Part of a frame may sit in the assembler or still in the kernel, and either means the
    // library's bytes are not fully handled.
    return std::all_of(connections_.begin(), connections_.end(), [](const Connection& connection) {
        return connection.frames.pendingBytes() == 0 && unread(connection.socket) == 0;
    });
}

}  // namespace fuzzcheck

#include "fake_board.h"

#include <algorithm>

namespace boardtest {

namespace {

namespace frameOffset = boardsim::frameOffset;
namespace commandByte = boardsim::commandByte;
namespace i2cDirection = boardsim::i2cDirection;

// The register store's key: bank and number, without the write bit.
std::pair<std::uint8_t, std::uint16_t> storeKey(std::uint16_t addressWord) {
    const boardsim::RegisterAddress address = boardsim::decodeRegisterAddress(addressWord);
    return {address.bank, address.number};
}

// A client that takes no reply byte for this long has gone or never reads.
constexpr int peerGoneAfterMs = 1000;

}  // namespace

std::uint16_t addressWordOf(const CommandFrame& frame) { return boardsim::wordAt(frame, frameOffset::registerAddress); }

std::uint16_t valueWordOf(const CommandFrame& frame) { return boardsim::wordAt(frame, frameOffset::registerValue); }

FakeBoard::FakeBoard() {
    listener_ = net::listenOnLoopback(port_, SOMAXCONN);
    net::connectedPair(wakeRead_, wakeWrite_);
    thread_ = std::thread([this] { serve(); });
}

FakeBoard::~FakeBoard() {
    const std::uint8_t stop = 's';
    net::sendAll(wakeWrite_, &stop, 1);
    thread_.join();
    for (const Connection& connection : connections_) net::closeSocket(connection.socket);
    net::closeSocket(listener_);
    net::closeSocket(wakeRead_);
    net::closeSocket(wakeWrite_);
}

void FakeBoard::script(Answer answer) {
    const std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void FakeBoard::script(std::vector<Answer> answers) {
    for (Answer& answer : answers) script(std::move(answer));
}

void FakeBoard::setRegister(std::uint16_t addressWord, std::uint16_t value) {
    const std::lock_guard lock(mutex_);
    registers_[storeKey(addressWord)] = value;
}

std::uint16_t FakeBoard::registerValue(std::uint16_t addressWord) const {
    const std::lock_guard lock(mutex_);
    const auto found = registers_.find(storeKey(addressWord));
    return found == registers_.end() ? 0 : found->second;
}

std::vector<ReceivedFrame> FakeBoard::frames() const {
    const std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t FakeBoard::frameCount() const {
    const std::lock_guard lock(mutex_);
    return frames_.size();
}

int FakeBoard::connectionsAccepted() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(closed_.size());
}

bool FakeBoard::waitForClosed(int connection, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return connection < static_cast<int>(closed_.size()) && closed_[static_cast<std::size_t>(connection)];
    });
}

bool FakeBoard::waitForAllClosed(int connections, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<int>(closed_.size()) == connections &&
               std::find(closed_.begin(), closed_.end(), false) == closed_.end();
    });
}

bool FakeBoard::waitForAnswersSent(std::size_t answers, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answersSent_ >= answers; });
}

void FakeBoard::serve() {
    for (;;) {
        std::vector<net::PollEntry> watched{{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Connection& connection : connections_) watched.push_back({connection.socket, POLLIN, 0});
        if (!net::pollSockets(watched.data(), watched.size(), -1)) {
            // EINVAL while a test holds the descriptor limit below the count: try again.
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        if (watched[0].revents != 0) return;
        if (watched[1].revents != 0) acceptConnection();
        std::vector<net::Socket> finished;
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            Connection& connection = connections_[i - 2];
            if (!readFrom(connection)) finished.push_back(connection.socket);
        }
        std::erase_if(connections_, [&](const Connection& connection) {
            if (std::find(finished.begin(), finished.end(), connection.socket) == finished.end()) return false;
            net::closeSocket(connection.socket);
            const std::lock_guard lock(mutex_);
            closed_[static_cast<std::size_t>(connection.id)] = true;
            changed_.notify_all();
            return true;
        });
    }
}

void FakeBoard::acceptConnection() {
    const net::Socket socket = net::acceptConnection(listener_);
    if (socket == net::noSocket) return;
    // A long reply to a client that has gone must not hold the board's one
    // thread: under Wine a closed client's socket may linger without a
    // reset, and the board would then never accept the client's next
    // connection.
    net::limitSendWait(socket, peerGoneAfterMs);
    // Each piece of an answer leaves when the script says: with Nagle's
    // algorithm, a piece sent soon after a reply would wait for the
    // library's acknowledgement, which its next frame carries.
    net::sendEachAtOnce(socket);
    const std::lock_guard lock(mutex_);
    connections_.push_back({static_cast<int>(closed_.size()), socket, {}});
    closed_.push_back(false);
    changed_.notify_all();
}

// False when the connection is finished: closed by the peer or by the script.
bool FakeBoard::readFrom(Connection& connection) {
    std::uint8_t chunk[4096];
    const long n = net::receiveSome(connection.socket, chunk, sizeof chunk);
    if (n <= 0) return false;
    std::vector<Answer> answers;
    connection.frames.feed(std::span(chunk, static_cast<std::size_t>(n)),
                           [&](const CommandFrame& frame) { answers.push_back(answerFor(connection.id, frame)); });
    for (const Answer& answer : answers) {
        if (!sendAnswer(connection, answer)) return false;
        {
            const std::lock_guard lock(mutex_);
            ++answersSent_;
            changed_.notify_all();
        }
        if (answer.then != Answer::Then::stayOpen) {
            if (answer.then == Answer::Then::reset) net::resetOnClose(connection.socket);
            return false;
        }
    }
    return true;
}

Answer FakeBoard::answerFor(int connection, const CommandFrame& frame) {
    const std::lock_guard lock(mutex_);
    frames_.push_back({connection, frame});
    if (!script_.empty()) {
        Answer answer = std::move(script_.front());
        script_.pop_front();
        return answer;
    }
    return Answer::bytes(storeAnswer(frame));
}

// A register read gets the stored value in reply bytes 1 and 2; an I2C read
// of n gets n bytes counting up from the offset; everything else one byte.
Bytes FakeBoard::storeAnswer(const CommandFrame& frame) {
    const std::uint8_t command = frame[frameOffset::command];
    if (command == commandByte::registerAccess) {
        const std::uint16_t word = addressWordOf(frame);
        if (boardsim::decodeRegisterAddress(word).write) {
            registers_[storeKey(word)] = valueWordOf(frame);
            return {command};
        }
        Bytes reply{command, 0, 0};
        boardsim::putWord(reply, boardsim::replyOffset::registerValue, registers_[storeKey(word)]);
        return reply;
    }
    if (command == commandByte::i2c && frame[frameOffset::i2cDirection] == i2cDirection::read) {
        Bytes data(std::max<std::size_t>(frame[frameOffset::i2cCount], 1));
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(frame[frameOffset::i2cOffset] + i);
        return data;
    }
    return {command};
}

bool FakeBoard::sendAnswer(Connection& connection, const Answer& answer) {
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
        if (i > 0 && answer.gap.count() > 0) std::this_thread::sleep_for(answer.gap);
        if (!net::sendAll(connection.socket, answer.pieces[i].data(), answer.pieces[i].size())) return false;
    }
    return true;
}

RefusingPort::RefusingPort() : socket_(net::bindLoopback(port_)) {}

RefusingPort::~RefusingPort() { net::closeSocket(socket_); }

std::size_t openDescriptorCount() { return net::openDescriptors().size(); }

}  // namespace boardtest

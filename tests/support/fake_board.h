// A scripted board on 127.0.0.1 for the library's tests. It records every
// frame it receives, byte for byte, and answers each with the next scripted
// answer; with no answer scripted it behaves as a plain register store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "boardsim/frame_assembler.h"
#include "test_sockets.h"

namespace boardtest {

using Bytes = std::vector<std::uint8_t>;
using boardsim::CommandFrame;
using std::chrono::milliseconds;

struct Answer {
    enum class Then { stayOpen, close, reset };

    std::vector<Bytes> pieces;  // sent one after the other; none for silence
    milliseconds delay{0};      // before the first piece
    milliseconds gap{0};        // between pieces
    Then then = Then::stayOpen;

    static Answer bytes(Bytes reply) { return {{std::move(reply)}}; }
    static Answer inPieces(std::vector<Bytes> pieces, milliseconds gap) { return {std::move(pieces), {}, gap}; }
    static Answer delayed(milliseconds delay, Bytes reply) { return {{std::move(reply)}, delay}; }
    static Answer silence() { return {}; }
    static Answer close() { return {{}, {}, {}, Then::close}; }
    static Answer reset() { return {{}, {}, {}, Then::reset}; }
};

struct ReceivedFrame {
    int connection;  // numbered from 0 in order of acceptance
    CommandFrame bytes;
};

class FakeBoard {
public:
    FakeBoard();
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    std::uint16_t port() const { return port_; }

    // Answers for the next frames, in order; each is used for one frame.
    void script(Answer answer);
    void script(std::vector<Answer> answers);

    // The register store, by the address word; its write bit is ignored.
    void setRegister(std::uint16_t addressWord, std::uint16_t value);
    std::uint16_t registerValue(std::uint16_t addressWord) const;

    std::vector<ReceivedFrame> frames() const;
    std::size_t frameCount() const;
    int connectionsAccepted() const;
    // Waits until the board has closed its end of the given connection,
    // because the peer closed it or because the script said so.
    bool waitForClosed(int connection, milliseconds timeout) const;
    // Waits until the board has sent every byte of this many answers.
    bool waitForAnswersSent(std::size_t answers, milliseconds timeout) const;
    // Waits until the board has accepted this many connections and closed them all.
    bool waitForAllClosed(int connections, milliseconds timeout) const;

private:
    struct Connection {
        int id;
        net::Socket socket;
        boardsim::FrameAssembler frames;
    };

    void serve();
    void acceptConnection();
    bool readFrom(Connection& connection);
    Answer answerFor(int connection, const CommandFrame& frame);
    Bytes storeAnswer(const CommandFrame& frame);
    // False when the client stopped taking the reply (it has gone, or never reads).
    static bool sendAnswer(Connection& connection, const Answer& answer);

    net::Socket listener_ = net::noSocket;
    net::Socket wakeRead_ = net::noSocket;
    net::Socket wakeWrite_ = net::noSocket;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Answer> script_;
    std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint16_t> registers_;  // by bank and number
    std::vector<ReceivedFrame> frames_;
    std::vector<bool> closed_;
    std::size_t answersSent_ = 0;
};

// A loopback port on which nothing listens: bound but not listening, and
// held for the object's lifetime so that no other process can take it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;  // before socket_: binding the socket sets it
    net::Socket socket_ = net::noSocket;
};

// The open descriptors of this process.
std::size_t openDescriptorCount();

// The register address word and a write's value, as the board reads them.
std::uint16_t addressWordOf(const CommandFrame& frame);
std::uint16_t valueWordOf(const CommandFrame& frame);

}  // namespace boardtest

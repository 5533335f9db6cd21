// A board on 127.0.0.1 that answers exactly as it is told: for every frame it
// expects, the frame the library must send and the reply to give (any bytes,
// in pieces, after a delay, then stay open, close, or reset the connection).
// It checks every frame byte for byte, and it can wait until all it was told
// to do has been done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/frame_assembler.h"

namespace fuzzcheck {

using Bytes = std::vector<std::uint8_t>;
using boardsim::CommandFrame;

struct BoardAnswer {
    enum class Then { stayOpen, close, reset };

    CommandFrame expected{};    // the frame the library must send
    std::vector<Bytes> pieces;  // the reply, sent piece by piece
    std::chrono::microseconds delay{0};
    std::chrono::microseconds gap{0};
    Then then = Then::stayOpen;
};

class HostileBoard {
public:
    HostileBoard();
    ~HostileBoard();
    HostileBoard(const HostileBoard&) = delete;
    HostileBoard& operator=(const HostileBoard&) = delete;

    std::uint16_t port() const { return port_; }

    // The next connection (numbered from 0 in order of acceptance) gets these
    // bytes as soon as it is accepted.
    void expectConnection(Bytes greeting);
    // The next frame on that connection.
    void expectFrame(int connection, BoardAnswer answer);

    // Waits until every expected connection is accepted, every expected frame
    // answered, and nothing the library sent is left unread. False when that
    // does not happen within the limit.
    bool settle(std::chrono::milliseconds limit);
    // Empty, or what went wrong: a frame that differed from the expected one,
    // came unexpected, or never came.
    std::string fault() const;

    // Closes every connection and forgets every expectation; the next
    // connection is number 0 again.
    void closeAll();

private:
    struct Expected {
        Bytes greeting;
        std::deque<BoardAnswer> answers;
    };
    struct Connection {
        int id;
        int socket;
        boardsim::FrameAssembler frames;
    };
    enum class Request { none, settle, closeAll, stop };

    void serve();
    void acceptConnection();
    bool readFrom(Connection& connection);
    bool answer(Connection& connection, const CommandFrame& frame);
    void closeConnection(const Connection& connection, const char* reason);
    bool quiet() const;
    void noteFault(std::string what);
    void wake();
    Request takeRequest();
    void finish(Request request);

    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;  // the board thread's alone

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Expected> expected_;
    std::size_t unanswered_ = 0;
    int accepted_ = 0;
    std::string fault_;
    Request request_ = Request::none;
    bool requestDone_ = false;
    std::thread thread_;
};

}  // namespace fuzzcheck

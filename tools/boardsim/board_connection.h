// One client's connection to one emulated board: its frames through the
// board's model, its replies out with the board's faults applied, at most
// the simulator's cap of them held for a client that does not read. The
// server (simulator.cpp) listens, accepts and stops; everything here runs on
// its event loop.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/board_state.h"
#include "boardsim/frame_assembler.h"

namespace boardsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t readChunkSize = 4096;

class BoardConnection;
class EepromSaver;

// A board as the server runs it: its model and the state of serving it.
struct ServedBoard {
    ServedBoard(asio::io_context& io, std::size_t number, std::uint64_t seed,
                std::span<const I2cDeviceSetup> i2cDevices)
        : index(number), model(seed, i2cDevices), acceptor(io), acceptRetry(io) {}

    const std::size_t index;
    std::uint16_t port = 0;

    std::mutex mutex;  // guards model, faults and counters
    BoardModel model;
    Faults faults;
    BoardCounters counters;
    std::atomic<std::size_t> queuedBytes{0};  // what the board's connections hold for unsent replies

    // Used on the event loop only (and after it has ended, by stop()).
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
};

// What every connection of the simulator shares; event loop only.
struct ConnectionsShared {
    std::function<void(std::string_view)> trace;
    std::size_t outputCap = 0;
    EepromSaver* saver = nullptr;  // with an EEPROM folder only
    std::uint64_t nextConnectionId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<BoardConnection>> connections;
};

class BoardConnection : public std::enable_shared_from_this<BoardConnection> {
public:
    BoardConnection(ConnectionsShared& shared, ServedBoard& board, tcp::socket socket);
    // Takes the client's frames from now on; closes at once when the board
    // is to close after 0 frames.
    void start(std::optional<std::uint32_t> closeAfterFrames);
    // Closes now: replies not yet sent are dropped.
    void close(std::string_view why);

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        Clock::time_point notBefore;
        Clock::duration pauseBefore;
        bool closeAfter = false;
    };

    void readMore();
    void onFrame(const CommandFrame& frame);
    void queueReply(std::vector<std::uint8_t> reply, const Faults& faults, Clock::time_point receivedAt);
    void addPiece(std::span<const std::uint8_t> bytes, Clock::time_point notBefore, Clock::duration pauseBefore,
                  Clock::time_point now);
    static std::size_t costOf(const Piece& piece);
    void hold(std::size_t bytes);
    void release(std::size_t bytes);
    void dropPieces(std::size_t first);
    void closeWhenSent(std::string_view why);
    void sendNext();
    void writeDue();
    void trace(const std::string& event);
    void traceFrame(const CommandFrame& frame, FrameKind kind, std::uint64_t unknownSoFar, bool dropped);
    void traceReply(const std::vector<std::uint8_t>& reply, const Faults& faults);

    ConnectionsShared& shared_;
    ServedBoard& board_;
    tcp::socket socket_;
    asio::steady_timer pause_;
    const std::uint64_t id_;
    std::array<std::uint8_t, readChunkSize> input_{};
    FrameAssembler assembler_;
    std::uint32_t frames_ = 0;
    std::deque<Piece> output_;
    std::size_t inFlight_ = 0;  // pieces at the front of output_ that are being written
    std::vector<asio::const_buffer> gather_;
    std::size_t held_ = 0;  // costOf every piece in output_
    Clock::time_point lastSent_{};
    std::string closeReason_;
    bool sending_ = false;
    bool finished_ = false;  // no more frames are taken
    bool closed_ = false;
};

}  // namespace boardsim

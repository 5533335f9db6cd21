// boardsim in-process: N emulated boards, each listening on its own TCP port,
// served by one event loop on a thread of the simulator's own.
//
//   boardsim::Simulator sim({.boards = 4});        // loopback, free ports
//   Connect(0, "127.0.0.1", sim.port(0));           // drive it with the library
//   sim.setFaults(1, {.replyDelay = 200ms});         // from the test's thread
//
// Thread safety: every member function may be called from any thread, at
// any time between construction and destruction, except from the trace
// callback (which runs on the simulator's thread). Faults and settings take
// effect from the next frame that the board receives. What each board
// answers is told in docs/board-protocol.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boardsim/board_model.h"

namespace boardsim {

// How a board misbehaves. By default it does not misbehave at all.
struct Faults {
    // Every reply goes out this long after its frame arrived.
    std::chrono::milliseconds replyDelay{0};
    // Every reply goes out in this many pieces (at most one per byte), with
    // piecePause between them.
    std::size_t replyPieces = 1;
    std::chrono::milliseconds piecePause{0};
    // The board closes a connection after answering its k-th frame; 0 closes
    // it as soon as it is accepted. Counted per connection.
    std::optional<std::uint32_t> closeAfterFrames{};
    // Frames are read and dropped: no reply, and the board's state stays as it was.
    bool stopAnswering = false;
    // When above the reply's own size, every reply is padded with 0x55 bytes
    // to this length (more than 1024 overruns the library's reply buffer).
    // At most maxOversizeReply.
    std::size_t oversizeReply = 0;
};

inline constexpr std::size_t maxOversizeReply = 65536;

// Counts since the simulator started, and what the board holds now.
struct BoardCounters {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t unknownFrames = 0;       // frames answered with the unknown-frame reply
    std::uint64_t connectionsDropped = 0;  // closed for holding too much memory in unsent replies
    // The memory that the board's connections hold now for replies not yet
    // sent: their bytes and the bookkeeping around them.
    std::size_t queuedBytes = 0;
};

// How one board starts, beyond what SimulatorConfig gives every board.
struct BoardSetup {
    // Seeds this board's noise in place of SimulatorConfig::seed: the board
    // draws what it would draw with that seed for every board.
    std::optional<std::uint64_t> seed{};
    // This board's devices in place of SimulatorConfig::i2cDevices.
    std::optional<std::vector<I2cDeviceSetup>> i2cDevices{};
    // The first bytes of the EEPROM (the rest erased), unless the board's
    // EEPROM file holds what it kept.
    std::shared_ptr<const std::vector<std::uint8_t>> eepromImage{};
};

// A board as Simulator::withBoard shows it, on the event loop.
struct BoardAccess {
    BoardModel& model;
    Faults& faults;
    // queuedBytes holds what it is now; changing it changes nothing.
    BoardCounters& counters;
};

struct SimulatorConfig {
    std::size_t boards = 1;
    // An IPv4 address. Anything but loopback lets anyone who reaches it drive the boards.
    std::string listenAddress = "127.0.0.1";
    // Board i listens on firstPort + i; 0 gives every board a free port.
    std::uint16_t firstPort = 0;
    // Seeds the noise of every board (each board draws its own sequence).
    std::uint64_t seed = 1;
    // When set, board i keeps its EEPROM in DIR/board-<i>.eeprom (i in four
    // digits), loaded at start and saved 200 ms after a change (on a thread
    // of its own) and at stop. DIR must be a folder that this user may write.
    std::optional<std::filesystem::path> eepromDir{};
    std::vector<std::uint8_t> i2cDevices{defaultI2cDevices.begin(), defaultI2cDevices.end()};
    // Faults and settings per board at start: entry i is board i's; boards
    // without an entry start with the defaults.
    std::vector<Faults> faults{};
    std::vector<ModelSettings> settings{};
    std::vector<BoardSetup> setups{};
    // A connection whose unsent replies hold more than this many bytes of
    // memory (the replies and the bookkeeping around them) is closed.
    std::size_t outputCap = 1 << 20;
    // When set, gets one line per frame, reply and connection event, on the
    // simulator's thread; it must not call back into the simulator. Problems
    // (an EEPROM that cannot be saved) always go to standard error.
    std::function<void(std::string_view)> trace{};
};

// A simulator that could not start: a port taken, a bad address, an
// unreadable EEPROM file. what() says which, for a person.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An EEPROM folder or file that boardsim refuses to use: a symbolic link, not
// a regular file, or not one that this user may write.
class EepromSetupError : public StartError {
public:
    using StartError::StartError;
};

class Simulator {
public:
    // Opens every board's port and starts serving. Raises the soft limit of
    // open files to the hard limit, so that a thousand boards and their
    // connections fit. Throws StartError.
    explicit Simulator(SimulatorConfig config = {});
    // Stops, as stop() does.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Boards are numbered from 0; naming one that does not exist throws std::out_of_range.
    std::size_t boardCount() const;
    const std::string& listenAddress() const;
    std::uint16_t port(std::size_t board) const;

    void setFaults(std::size_t board, const Faults& faults);
    void setSettings(std::size_t board, const ModelSettings& settings);
    void setLoadMilliamps(std::size_t board, std::uint16_t milliamps);
    void setTemperature(std::size_t board, std::uint16_t degreesCelsius);
    BoardCounters counters(std::size_t board) const;

    // Runs action on the event loop, between two frames, and returns once it
    // has run; what it throws is thrown here. Whatever it changes holds from
    // the board's next frame on, and EEPROM changes are saved as a frame's
    // are. Not from the event loop itself (the trace callback); throws
    // std::runtime_error once stop() has begun.
    void withBoard(std::size_t board, const std::function<void(BoardAccess&)>& action);

    // Closes every connection and port, ends the event loop and saves the
    // EEPROMs that changed since their last save. Returns when all of it is
    // done; later calls do nothing.
    void stop();
    // After stop(): how many boards' EEPROM changes could not be saved (each
    // was told on standard error). Saving is tried after every change and
    // once more at stop.
    std::size_t lostEepromChanges() const;

private:
    class Server;
    std::unique_ptr<Server> server_;
};

// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace boardsim

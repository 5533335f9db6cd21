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
#include "boardsim/board_state.h"
#include "boardsim/start_error.h"

namespace boost::asio {
class io_context;
}

namespace boardsim {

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
    // A plug-in module at 0xA0 (and 0xA2), in place of the devices there.
    std::optional<ModuleSetup> module{};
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
    // TCP keep-alive on every connection accepted: after idleSeconds without
    // traffic the system probes the client every intervalSeconds, and ends
    // the connection after probes unanswered probes, so that a client that
    // vanished behind a partition or a crash frees its slot (a real board
    // has few). Off: connections stay until the client closes them.
    struct KeepAlive {
        bool on = true;
        int idleSeconds = 10;
        int intervalSeconds = 2;
        int probes = 3;
    } keepAlive{};
    // When set, gets one line per frame, reply and connection event, on the
    // simulator's thread; it must not call back into the simulator. Problems
    // (an EEPROM that cannot be saved) always go to standard error.
    std::function<void(std::string_view)> trace{};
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
    // are. On the event loop (a server of eventLoop()) it runs at once; not
    // from the trace callback. Throws std::runtime_error once stop() has begun.
    void withBoard(std::size_t board, const std::function<void(BoardAccess&)>& action);

    // The event loop that serves the boards, for a server that shares it
    // (the control endpoint), which gives atStop a way to close.
    boost::asio::io_context& eventLoop();
    // Runs action on the event loop once stop() begins, before the boards
    // close, so that the loop can end.
    void atStop(std::function<void()> action);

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

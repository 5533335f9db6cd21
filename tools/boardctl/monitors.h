// The board's nine monitors: what monitor shows and metrics serves.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "fleet.h"
#include "module_memory.h"

namespace boardctl {

using MonitorReader = bool (*)(std::uint16_t, std::uint8_t, double*);

// One monitor of the library's register map (src/shared/register_map.h).
struct Monitor {
    const char* name;
    int registerNumber;
    MonitorReader read;
    bool volts;          // the four supply voltages; the rest are the board's raw values
    std::string metric;  // the Prometheus gauge's name: boardlink_vcc_volts
    std::string meaning;
};

extern const std::array<Monitor, 9> monitors;

using Readings = std::array<double, 9>;

// The nine readings in the table's order; throws BoardFailure for the first that fails.
Readings readAll(Board& board, std::uint8_t bank);

// What one board gave in one round of a fleet.
struct BoardReading {
    std::optional<Readings> readings;  // none when it failed
    std::string failure;
    int cause = 0;                                  // errno's value for the failure
    std::chrono::system_clock::time_point takenAt;  // when its reads began
    // With the module's: what it gave, after the nine readings.
    std::optional<modulemap::ModuleDescription> module{};
    std::chrono::steady_clock::time_point doneAt;  // when they ended; for a late or busy board, the round's end
    // For a late or busy board: what its last read that ended failed with, once known.
    std::string lastFailure{};
};

// Rounds of the nine readings of every board, read at once (see Fleet), each
// round within a deadline if it has one. A board whose reads are not all in
// by the deadline is reported late (ETIMEDOUT); its reads go on in the
// background, on a thread lent beside the fleet's (see WorkerPool), and
// what they give is dropped but for the cause when they fail. Until they
// end no other read starts on its link: in later rounds it is reported busy
// (EBUSY). Both say the cause of the board's last read that failed, once known.
class FleetReader {
public:
    using Clock = std::chrono::steady_clock;

    // withModule: each board's module is read after its nine readings.
    FleetReader(Fleet& fleet, std::uint8_t bank, bool withModule = false);
    // Waits for the reads still under way.
    ~FleetReader();
    FleetReader(const FleetReader&) = delete;
    FleetReader& operator=(const FleetReader&) = delete;

    // Connects every board at once, waiting at most until the deadline: so
    // that the first round's deadline holds its reads alone (a connect and
    // nine reads at 100 ms a round trip once took the first round past its
    // 0.95 s). A board still connecting then is busy in the first round.
    void connectAll(Clock::time_point deadline);

    // Every board's reading, in the fleet's order; with no deadline, once
    // every board is done.
    std::vector<BoardReading> round(std::optional<Clock::time_point> deadline, double deadlineSeconds = 0);

    // One board's reading alone, by the same rules, as a board that keeps a
    // schedule of its own takes it; withModule for this read only.
    BoardReading readOne(std::size_t board, bool withModule, std::optional<Clock::time_point> deadline,
                         double deadlineSeconds = 0);
    // Waits for the board's read under way, if any, to end: so that other
    // calls on its link may follow.
    void waitIdle(std::size_t board);

private:
    struct Read {
        bool done = false;
        bool lent = false;  // runs past its round on a lent thread
        BoardReading result;
    };

    // Runs read on the board as its latest Read; with the lock held.
    enum class Job { connect, readings, readingsAndModule };
    void start(std::size_t board, const std::shared_ptr<Read>& read, Job job);
    // The round's reading of a board it started, or what a late or busy one says; with the lock held.
    BoardReading resultOf(std::size_t board, const std::shared_ptr<Read>& taken, double deadlineSeconds,
                          std::chrono::system_clock::time_point roundStart);
    // What a late or busy board's row says; with the lock held.
    BoardReading unfinished(std::size_t board, bool busy, double deadlineSeconds) const;

    Fleet& fleet_;
    std::uint8_t bank_;
    Job job_;
    std::mutex mutex_;  // guards everything below, and every Read
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Read>> reads_;  // each board's latest read
    std::vector<std::string> lastFailure_;      // of each board's last read that ended; empty when it succeeded
    std::size_t underWay_ = 0;
};

// One round with no deadline.
std::vector<BoardReading> readFleet(Fleet& fleet, std::uint8_t bank, bool withModule = false);

// "ETIMEDOUT": errno's name for a cause, as JSON gives it.
std::string causeName(int cause);

// {"bank": B, "volts": {"VCC": ...}, "raw": {"Current_sens": ...}}
nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings);

}  // namespace boardctl

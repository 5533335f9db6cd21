// One round of boardctl monitor over the 256 boards whose replies take 1 ms
// (slow_boards.h): 2,304 reads, made by boardctl's own round (readFleet)
// with --jobs 1, the boards in turn as boardctl read them before, and with
// --jobs 64, the default for so many boards. The fleet connects in a first
// round that is not timed; every board's readings are checked.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boardsim/simulator.h"
#include "fleet.h"
#include "monitors.h"
#include "slow_boards.h"

namespace {

constexpr double boardsimTemperature = 25;  // what a boardsim board reads unless told otherwise
constexpr std::size_t temperatureReading = 8;

// The seconds that one round took, or a negative number when a board failed.
double timedRound(boardctl::Fleet& fleet) {
    const auto start = bench::Clock::now();
    const std::vector<boardctl::BoardReading> readings = boardctl::readFleet(fleet, 0);
    const double seconds = bench::secondsSince(start);
    for (const boardctl::BoardReading& reading : readings)
        if (!reading.readings || (*reading.readings)[temperatureReading] != boardsimTemperature) return -1.0;
    return seconds;
}

void monitorRoundOfSlowBoards(benchmark::State& state) {
    const bench::SlowBoards* boards = bench::SlowBoards::get(state);
    if (boards == nullptr) return;
    std::vector<boardctl::BoardTarget> targets;
    for (std::size_t board = 0; board < bench::slowBoardCount; ++board)
        targets.push_back({{"127.0.0.1", boards->port(board)}, "", "127.0.0.1", {}});
    std::vector<double> sequential;
    std::vector<double> by64;
    for (auto _ : state) {
        for (const unsigned jobs : {1u, 64u}) {
            boardctl::Fleet fleet(targets, jobs);  // board i on link i
            const double seconds = timedRound(fleet) < 0 ? -1.0 : timedRound(fleet);
            if (seconds < 0) return bench::fail(state, "a board of the round failed or read another temperature");
            (jobs == 1 ? sequential : by64).push_back(seconds);
        }
    }
    // The fleets disconnected links that other benchmarks may have connected.
    for (std::size_t link = 0; link < bench::slowBoardCount; ++link)
        bench::forgetLink(static_cast<std::uint16_t>(link));
    const double sequentialSeconds = bench::median(sequential);
    const double seconds64 = bench::median(by64);
    state.counters["jobs_1_ms"] = sequentialSeconds * 1e3;
    state.counters["jobs_64_ms"] = seconds64 * 1e3;
    state.counters["speedup"] = sequentialSeconds / seconds64;
    state.counters["goal_ms"] = 60;
}

// One board whose replies take 800 ms: nine reads hold its link 7.2 s.
constexpr auto lateReplyDelay = std::chrono::milliseconds(800);
constexpr double roundDeadlineSeconds = 1.0;  // monitor --watch 1
constexpr int timedRounds = 5;

// The seconds until the last healthy board (every board but `late`, if any)
// had its readings, over rounds 2 to 6 of a FleetReader with a deadline: the
// first round connects. A negative number when a healthy board failed.
double healthyRound(std::vector<boardctl::BoardTarget> targets, std::optional<std::size_t> late) {
    boardctl::Fleet fleet(std::move(targets), 64);  // the default for 256 boards
    boardctl::FleetReader reader(fleet, 0);
    std::vector<double> rounds;
    for (int round = 0; round <= timedRounds; ++round) {
        const auto start = bench::Clock::now();
        const auto deadline = start + std::chrono::duration_cast<bench::Clock::duration>(
                                          std::chrono::duration<double>(roundDeadlineSeconds));
        const std::vector<boardctl::BoardReading> readings = reader.round(deadline, roundDeadlineSeconds);
        auto lastDone = start;
        for (std::size_t board = 0; board < readings.size(); ++board) {
            if (board == late) continue;
            const boardctl::BoardReading& reading = readings[board];
            if (!reading.readings || (*reading.readings)[temperatureReading] != boardsimTemperature) return -1.0;
            lastDone = std::max(lastDone, reading.doneAt);
        }
        if (round > 0) rounds.push_back(std::chrono::duration<double>(lastDone - start).count());
    }
    return bench::median(rounds);
}

// The round of 256 boards at 1 ms a reply, against the same round with its
// first board answering 800 ms late instead: the healthy boards keep their
// pace while the late one holds one of the 64 threads.
void monitorRoundWithALateBoard(benchmark::State& state) {
    const bench::SlowBoards* boards = bench::SlowBoards::get(state);
    if (boards == nullptr) return;
    boardsim::SimulatorConfig config{.boards = 1};
    config.faults.assign(1, boardsim::Faults{.replyDelay = lateReplyDelay});
    boardsim::Simulator lateBoard(std::move(config));
    std::vector<boardctl::BoardTarget> healthy;
    for (std::size_t board = 0; board < bench::slowBoardCount; ++board)
        healthy.push_back({{"127.0.0.1", boards->port(board)}, "", "127.0.0.1", {}});
    std::vector<boardctl::BoardTarget> withLate = healthy;
    withLate[0] = {{"127.0.0.1", lateBoard.port(0)}, "", "127.0.0.1", {}};
    // As a round was before it had a deadline: every board waited for, the late one's 7.2 s included.
    double untilTheLateBoardMs = 0;
    {
        boardctl::Fleet fleet(withLate, 64);
        const auto start = bench::Clock::now();
        boardctl::readFleet(fleet, 0);
        untilTheLateBoardMs = bench::secondsSince(start) * 1e3;
    }
    std::vector<double> withoutMs;
    std::vector<double> withMs;
    for (auto _ : state) {
        const double without = healthyRound(healthy, std::nullopt);
        const double with = healthyRound(withLate, 0);
        if (without < 0 || with < 0) return bench::fail(state, "a healthy board of the round failed");
        withoutMs.push_back(without * 1e3);
        withMs.push_back(with * 1e3);
    }
    for (std::size_t link = 0; link < bench::slowBoardCount; ++link)
        bench::forgetLink(static_cast<std::uint16_t>(link));
    const double without = bench::median(withoutMs);
    const double with = bench::median(withMs);
    state.counters["no_late_board_ms"] = without;
    state.counters["one_late_board_ms"] = with;
    state.counters["ratio"] = with / without;
    state.counters["goal_ratio"] = 1.2;
    state.counters["no_deadline_ms"] = untilTheLateBoardMs;
}

}  // namespace

BENCHMARK(monitorRoundWithALateBoard)
    ->Name("fleet/monitor_round_256_boards_1ms_one_at_800ms")
    ->Iterations(2)
    ->Repetitions(1)
    ->UseRealTime();

BENCHMARK(monitorRoundOfSlowBoards)
    ->Name("fleet/monitor_round_256_boards_1ms")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseRealTime();

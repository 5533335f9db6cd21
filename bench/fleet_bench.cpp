// One round of boardctl monitor over the 256 boards whose replies take 1 ms
// (slow_boards.h): 2,304 reads, made by boardctl's own round (readFleet)
// with --jobs 1, the boards in turn as boardctl read them before, and with
// --jobs 64, the default for so many boards. The fleet connects in a first
// round that is not timed; every board's readings are checked.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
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

}  // namespace

BENCHMARK(monitorRoundOfSlowBoards)
    ->Name("fleet/monitor_round_256_boards_1ms")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseRealTime();

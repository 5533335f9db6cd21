// Calls on different links at once. Register reads from 1, 2, 4, 8 and 16
// threads, each on its own link to a board that answers every connection
// with a thread of its own, against one thread alone; and a sweep of one
// read on each of 256 boardsim boards whose replies take 1 ms (see
// slow_boards.h), made by one thread in turn and by 16 and 64 threads.
// Every read is checked.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boardlink.h"
#include "slow_boards.h"

namespace {

constexpr std::uint16_t portRegister = 2;
constexpr std::uint16_t firstThreadLink = 100;
constexpr double phaseSeconds = 0.05;
constexpr std::size_t sweepBoards = bench::slowBoardCount;

bench::MinimalBoard* boardWithThreadPerConnection(benchmark::State& state) {
    static std::unique_ptr<bench::MinimalBoard> board;
    static std::string startError;
    if (!board && startError.empty()) {
        try {
            board = std::make_unique<bench::MinimalBoard>(bench::MinimalBoard::Serving::threadPerConnection);
        } catch (const std::exception& error) {
            startError = error.what();
        }
    }
    if (!board) bench::fail(state, startError);
    return board.get();
}

// The first `active` threads of the crew read, each on its own link, for
// one phase; the reads per second of all of them together.
double readTogether(bench::ThreadCrew& crew, int active, std::atomic<bool>& wrongValue) {
    std::vector<std::uint64_t> reads(static_cast<std::size_t>(crew.size()));
    const auto start = bench::Clock::now();
    crew.run([&](int index) {
        if (index >= active) return;
        const auto link = static_cast<std::uint16_t>(firstThreadLink + index);
        const auto end = start + std::chrono::duration<double>(phaseSeconds);
        std::uint64_t count = 0;
        std::uint16_t value = 0;
        while (bench::Clock::now() < end) {
            if (!AccessBoardRegister(link, 0, 0, portRegister, &value) || value != bench::MinimalBoard::registerValue) {
                wrongValue = true;
                return;
            }
            ++count;
        }
        reads[static_cast<std::size_t>(index)] = count;
    });
    const double seconds = bench::secondsSince(start);
    std::uint64_t total = 0;
    for (const std::uint64_t count : reads) total += count;
    return static_cast<double>(total) / seconds;
}

// Rounds of one thread alone, then all of them, each for one phase.
void threadsOnLinksOfTheirOwn(benchmark::State& state) {
    const auto threads = static_cast<int>(state.range(0));
    bench::MinimalBoard* board = boardWithThreadPerConnection(state);
    if (board == nullptr) return;
    for (int index = 0; index < threads; ++index) {
        if (!bench::connectLink(state, static_cast<std::uint16_t>(firstThreadLink + index), board->port())) return;
    }
    bench::ThreadCrew crew(threads);
    std::atomic<bool> wrongValue{false};
    std::vector<double> alone;
    std::vector<double> together;
    for (auto _ : state) {
        alone.push_back(readTogether(crew, 1, wrongValue));
        together.push_back(readTogether(crew, threads, wrongValue));
        if (wrongValue) return bench::fail(state, "a read failed or returned another value");
    }
    const double aloneRate = bench::median(alone);
    const double togetherRate = bench::median(together);
    state.counters["threads"] = threads;
    state.counters["reads/s"] = togetherRate;
    state.counters["alone/s"] = aloneRate;
    state.counters["speedup"] = togetherRate / aloneRate;
    state.counters["goal"] = threads <= 8 ? 0.7 * threads : 0.0;
}

// One read on each of the boards, the crew's threads taking every
// crew.size()-th link; the seconds it took, or a negative number when a
// read failed or returned another board's value.
double sweep(bench::ThreadCrew& crew) {
    std::atomic<bool> wrong{false};
    const auto start = bench::Clock::now();
    crew.run([&](int index) {
        std::uint16_t value = 0;
        for (auto link = static_cast<std::size_t>(index); link < sweepBoards;
             link += static_cast<std::size_t>(crew.size())) {
            const auto linkIndex = static_cast<std::uint16_t>(link);
            if (!GetPort(linkIndex, 0, &value) || value != linkIndex) wrong = true;
        }
    });
    const double seconds = bench::secondsSince(start);
    return wrong ? -1.0 : seconds;
}

void sweepOfSlowBoards(benchmark::State& state) {
    const bench::SlowBoards* boards = bench::SlowBoards::get(state);
    if (boards == nullptr) return;
    bench::ThreadCrew alone(1);
    bench::ThreadCrew sixteen(16);
    bench::ThreadCrew sixtyFour(64);
    for (std::uint16_t link = 0; link < sweepBoards; ++link) {
        if (!bench::connectLink(state, link, boards->port(link))) return;
    }
    // Each board holds its own link number in its port register.
    std::atomic<bool> failed{false};
    sixtyFour.run([&](int index) {
        for (auto link = static_cast<std::uint16_t>(index); link < sweepBoards; link += 64) {
            if (!SetPort(link, 0, link)) failed = true;
        }
    });
    if (failed) return bench::fail(state, "SetPort on a slow board failed");
    std::vector<double> sequential;
    std::vector<double> by16;
    std::vector<double> by64;
    for (auto _ : state) {
        sequential.push_back(sweep(alone));
        by16.push_back(sweep(sixteen));
        by64.push_back(sweep(sixtyFour));
        if (sequential.back() < 0 || by16.back() < 0 || by64.back() < 0)
            return bench::fail(state, "a read in the sweep failed or returned another board's value");
    }
    const double sequentialSeconds = bench::median(sequential);
    const double seconds16 = bench::median(by16);
    const double seconds64 = bench::median(by64);
    state.counters["sequential_ms"] = sequentialSeconds * 1e3;
    state.counters["16_threads_ms"] = seconds16 * 1e3;
    state.counters["64_threads_ms"] = seconds64 * 1e3;
    state.counters["speedup_16"] = sequentialSeconds / seconds16;
    state.counters["speedup_64"] = sequentialSeconds / seconds64;
    state.counters["goal_64"] = 40;
}

// One benchmark per thread count, so that the summary keeps each row.
const bool threadCountsRegistered = [] {
    for (const int threads : {1, 2, 4, 8, 16}) {
        benchmark::RegisterBenchmark(("threads/register_read/" + std::to_string(threads)).c_str(),
                                     threadsOnLinksOfTheirOwn)
            ->Arg(threads)
            ->Iterations(10)
            ->Repetitions(1)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

BENCHMARK(sweepOfSlowBoards)->Name("threads/sweep_256_boards_1ms")->Iterations(5)->Repetitions(1)->UseRealTime();

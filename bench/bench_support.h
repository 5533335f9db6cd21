// What the benchmarks share: the boards they run against, failing loudly, and
// the per-call figures that every measurement reports.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "call_counters.h"
#include "minimal_board.h"

namespace bench {

// Marks the benchmark as failed with the cause in errno; the program then
// exits non-zero, so a board that cannot be reached never reads as a result.
void fail(benchmark::State& state, const std::string& what);
void failWithErrno(benchmark::State& state, const std::string& what);
bool anyFailure();

// The one minimal board of the run, started on first use; nullptr (after fail) if it cannot start.
MinimalBoard* minimalBoard(benchmark::State& state);

// Connects a library link to a loopback port unless it already is; false after fail.
bool connectLink(benchmark::State& state, std::uint16_t link, std::uint16_t port);

// Forgets that a link is connected, after it was disconnected or reconnected elsewhere.
void forgetLink(std::uint16_t link);

// Raises the soft limit of open files to the hard limit: 1024 links and the
// boards that serve them need some 3100 descriptors.
void raiseOpenFileLimit();

// Sets frames/call, sends/call, receives/call and allocs/call.
void reportPerCall(benchmark::State& state, const CallCounts& counts, std::uint64_t frames, std::uint64_t calls);

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of the values (reorders them).
double median(std::vector<double>& values);

// Threads that wait for work and run it together, so that a measurement
// does not pay for starting them. They wait on atomics (futexes), so that
// sixty-four of them wake without meeting on one mutex.
class ThreadCrew {
public:
    explicit ThreadCrew(int size);
    ~ThreadCrew();
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    int size() const { return static_cast<int>(threads_.size()); }
    // Runs job(index) on every thread of the crew at once, index 0 to
    // size() - 1; returns when all have finished.
    void run(const std::function<void(int)>& job);

private:
    void work(int index);

    const std::function<void(int)>* job_ = nullptr;  // written before round_ changes
    std::atomic<unsigned> round_{0};
    std::atomic<int> running_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// Runs two ways of doing the same operation side by side: short blocks of
// each in turn, the order swapped every iteration, so that drift of a shared
// machine hits both alike. Rates come from the median block time of each
// side, so that a block that the scheduler preempted does not count.
// Reports a/s, b/s and ratio (a's rate over b's) against goal.
template <typename A, typename B>
void compareSideBySide(benchmark::State& state, const char* label, A&& a, B&& b, double goal) {
    constexpr int block = 20;
    std::vector<double> blocksA;
    std::vector<double> blocksB;
    blocksA.reserve(1 << 16);
    blocksB.reserve(1 << 16);
    bool aFirst = true;
    const auto runBlock = [&](auto& operation, std::vector<double>& seconds) {
        const auto start = Clock::now();
        for (int i = 0; i < block; ++i) {
            if (!operation()) return false;
        }
        seconds.push_back(secondsSince(start));
        return true;
    };
    for (auto _ : state) {
        const bool done =
            aFirst ? runBlock(a, blocksA) && runBlock(b, blocksB) : runBlock(b, blocksB) && runBlock(a, blocksA);
        if (!done) {
            failWithErrno(state, std::string(label) + ": an operation failed");
            break;
        }
        aFirst = !aFirst;
    }
    if (state.error_occurred() || blocksA.empty()) return;
    const double secondsA = median(blocksA);
    const double secondsB = median(blocksB);
    state.SetLabel(label);
    state.counters["a/s"] = block / secondsA;
    state.counters["b/s"] = block / secondsB;
    state.counters["ratio"] = secondsB / secondsA;
    state.counters["goal"] = goal;
}

}  // namespace bench

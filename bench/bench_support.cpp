/*
 * Holds the state that benchmarks share during a run: a failure flag, one board started on demand,
 * and the port each library link is connected to. connectLink skips links already in that table,
 * so whoever disconnects one must call forgetLink, or a closed link would pass as connected.
 * ThreadCrew hands out work through atomics: run publishes a job by changing round_, and the last
 * worker to finish wakes it.
 */
#include "bench_support.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "boardlink.h"

namespace bench {

namespace {

bool failed = false;
// The port each library link is connected to, 0 for none.
std::uint16_t connectedPort[1024] = {};

}  // namespace

void fail(benchmark::State& state, const std::string& what) {
    failed = true;
    state.SkipWithError(what.c_str());
}

void failWithErrno(benchmark::State& state, const std::string& what) {
    fail(state, what + ": " + std::strerror(errno));
}

bool anyFailure() { return failed; }

MinimalBoard* minimalBoard(benchmark::State& state) {
    static std::unique_ptr<MinimalBoard> board;
    static std::string startError;
    // A failed start is remembered, so later callers fail with the same message instead of trying
    // again.
    if (!board && startError.empty()) {
        try {
            board = std::make_unique<MinimalBoard>();
        } catch (const std::exception& error) {
            startError = error.what();
        }
    }
    if (!board) fail(state, startError);
    return board.get();
}

void forgetLink(std::uint16_t link) { connectedPort[link] = 0; }

bool connectLink(benchmark::State& state, std::uint16_t link, std::uint16_t port) {
    if (connectedPort[link] == port) return true;
    if (!Connect(link, "127.0.0.1", port)) {
        connectedPort[link] = 0;
        failWithErrno(state, "Connect to 127.0.0.1:" + std::to_string(port));
        return false;
    }
    connectedPort[link] = port;
    return true;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

double median(std::vector<double>& values) {
    // The upper middle for an even count: 4, 1, 3, 2 gives index 2 and so 3, not 2.5. The values
    // must not be empty.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

ThreadCrew::ThreadCrew(int size) {
    for (int index = 0; index < size; ++index) threads_.emplace_back([this, index] { work(index); });
}

ThreadCrew::~ThreadCrew() {
    // Set before round_ changes, or a woken worker could miss it and call an old job.
    stopping_ = true;
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ThreadCrew::run(const std::function<void(int)>& job) {
    job_ = &job;
    // Must be set before round_ changes, or a fast worker would count down from the old value.
    running_.store(size(), std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    for (int left = running_.load(std::memory_order_acquire); left != 0;
         left = running_.load(std::memory_order_acquire)) {
        running_.wait(left, std::memory_order_acquire);
    }
}

void ThreadCrew::work(int index) {
    unsigned done = 0;
    for (;;) {
        // Returns at once if round_ already differs from done, so a thread that starts late still
        // joins the first round.
        round_.wait(done, std::memory_order_acquire);
        done = round_.load(std::memory_order_acquire);
        if (stopping_) return;
        (*job_)(index);
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_one();
    }
}

void reportPerCall(benchmark::State& state, const CallCounts& counts, std::uint64_t frames, std::uint64_t calls) {
    if (calls == 0) return;
    const auto perCall = [calls](std::uint64_t total) {
        return static_cast<double>(total) / static_cast<double>(calls);
    };
    state.counters["frames/call"] = perCall(frames);
    state.counters["sends/call"] = perCall(counts.sends);
    state.counters["recvs/call"] = perCall(counts.receives);
    state.counters["allocs/call"] = perCall(counts.allocations);
}

}  // namespace bench

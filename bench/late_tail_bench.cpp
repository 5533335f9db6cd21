// What the check for stale bytes before each frame cannot catch: the late
// tail of a reply that arrives while the next command already waits for its
// own. Each thread reads the port register on its own link to its own
// boardsim board, whose replies are 6 bytes (3 of padding) in two pieces
// 2 ms apart: a read takes the first piece and returns, and the padding comes
// later. Every other read follows the one before at once, so that the tail
// arrives while it waits; the others follow after 5 ms, when the tail has
// arrived and waits on an idle link. Counts the reads that succeeded with a
// value other than the board's. A measurement, not a goal: the figures are
// quoted in docs/reliability.md.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "boardlink.h"
#include "boardsim/simulator.h"

namespace {

constexpr std::size_t boardCount = 8;
constexpr std::uint16_t firstLink = 200;
const boardsim::Faults faults{.replyPieces = 2, .piecePause = std::chrono::milliseconds(2), .oversizeReply = 6};

boardsim::Simulator* splittingBoards(benchmark::State& state) {
    static std::unique_ptr<boardsim::Simulator> started;
    static std::string startError;
    if (!started && startError.empty()) {
        try {
            boardsim::SimulatorConfig config{.boards = boardCount};
            started = std::make_unique<boardsim::Simulator>(std::move(config));
        } catch (const std::exception& error) {
            startError = std::string("boardsim: ") + error.what();
        }
    }
    if (!started) bench::fail(state, startError);
    return started.get();
}

void lateTails(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    boardsim::Simulator* sim = splittingBoards(state);
    if (sim == nullptr) return;
    for (int i = 0; i < threads; ++i) {
        const auto link = static_cast<std::uint16_t>(firstLink + i);
        if (!bench::connectLink(state, link, sim->port(static_cast<std::size_t>(i)))) return;
        sim->setFaults(static_cast<std::size_t>(i), {});
        if (!SetPort(link, 0, static_cast<std::uint16_t>(0x1000 + i)))
            return bench::failWithErrno(state, "SetPort on link " + std::to_string(link));
        sim->setFaults(static_cast<std::size_t>(i), faults);
    }
    std::atomic<std::uint64_t> readsOk{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> failed{0};
    bench::ThreadCrew crew(threads);
    for (auto _ : state) {
        crew.run([&](int index) {
            const auto link = static_cast<std::uint16_t>(firstLink + index);
            const auto end = bench::Clock::now() + std::chrono::seconds(2);
            const auto expected = static_cast<std::uint16_t>(0x1000 + index);
            for (int round = 0; bench::Clock::now() < end; ++round) {
                std::uint16_t value = 0;
                if (!GetPort(link, 0, &value)) {
                    ++failed;
                    continue;
                }
                ++readsOk;
                if (value != expected) ++wrong;
                if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    state.counters["reads_ok"] = static_cast<double>(readsOk.load());
    state.counters["wrong"] = static_cast<double>(wrong.load());
    state.counters["failed_reads"] = static_cast<double>(failed.load());
    state.counters["wrong_share"] =
        readsOk.load() == 0 ? 0.0 : static_cast<double>(wrong.load()) / static_cast<double>(readsOk.load());
}

}  // namespace

BENCHMARK(lateTails)->Name("late_tail/back_to_back")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

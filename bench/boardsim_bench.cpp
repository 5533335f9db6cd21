// The library against boardsim: register reads side by side with the raw
// client and with the minimal board, and 1024 links to boardsim serving 1024
// boards (time to connect them all, one register read on each in a sweep).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "boardlink.h"
#include "boardsim/simulator.h"
#include "raw_client.h"

namespace {

constexpr std::size_t boardCount = 1024;
constexpr std::uint16_t minimalBoardLink = 0;
constexpr std::uint16_t boardsimLink = 1;
constexpr std::uint16_t portRegister = 2;
// Per link: the library's socket, boardsim's listener and its accepted socket.
constexpr rlim_t descriptorsNeeded = 3 * boardCount + 64;

// boardsim with 1024 boards on loopback, started on first use; nullptr
// (after fail) if it cannot start.
boardsim::Simulator* simulator(benchmark::State& state) {
    static std::unique_ptr<boardsim::Simulator> started;
    static std::string startError;
    if (!started && startError.empty()) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < descriptorsNeeded) {
            startError = "1024 links need " + std::to_string(descriptorsNeeded) + " open files, and the limit is " +
                         std::to_string(limit.rlim_cur) + " (raise the hard limit: ulimit -Hn)";
        } else {
            try {
                started = std::make_unique<boardsim::Simulator>(boardsim::SimulatorConfig{.boards = boardCount});
            } catch (const std::exception& error) {
                startError = std::string("boardsim: ") + error.what();
            }
        }
    }
    if (!started) bench::fail(state, startError);
    return started.get();
}

void libraryVsRawOnBoardsim(benchmark::State& state) {
    boardsim::Simulator* sim = simulator(state);
    if (sim == nullptr || !bench::connectLink(state, boardsimLink, sim->port(0))) return;
    static bench::RawClient raw;
    static bool rawConnected = false;
    if (!rawConnected && !(rawConnected = raw.connect(sim->port(0)))) {
        return bench::failWithErrno(state, "raw client: connect");
    }
    std::uint16_t value = 0;
    const auto throughLibrary = [&] { return AccessBoardRegister(boardsimLink, 0, 0, portRegister, &value); };
    const auto throughRawSocket = [&] { return raw.readRegister(portRegister, value); };
    bench::compareSideBySide(state, "library vs raw", throughLibrary, throughRawSocket, 0.97);
}

void boardsimVsMinimalBoard(benchmark::State& state) {
    boardsim::Simulator* sim = simulator(state);
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (sim == nullptr || board == nullptr || !bench::connectLink(state, boardsimLink, sim->port(0)) ||
        !bench::connectLink(state, minimalBoardLink, board->port())) {
        return;
    }
    std::uint16_t value = 0;
    const auto onBoardsim = [&] { return AccessBoardRegister(boardsimLink, 0, 0, portRegister, &value); };
    const auto onMinimalBoard = [&] { return AccessBoardRegister(minimalBoardLink, 0, 0, portRegister, &value); };
    bench::compareSideBySide(state, "boardsim vs minimal board", onBoardsim, onMinimalBoard, 0.0);
}

// Connects every link to its own board; false after fail.
bool connectAll(benchmark::State& state, boardsim::Simulator& sim) {
    for (std::uint16_t link = 0; link < boardCount; ++link) {
        if (!bench::connectLink(state, link, sim.port(link))) return false;
    }
    return true;
}

std::uint64_t framesOnAllBoards(const boardsim::Simulator& sim) {
    std::uint64_t frames = 0;
    for (std::size_t board = 0; board < boardCount; ++board) frames += sim.counters(board).framesReceived;
    return frames;
}

void connectAllLinks(benchmark::State& state) {
    boardsim::Simulator* sim = simulator(state);
    if (sim == nullptr) return;
    for (std::uint16_t link = 0; link < boardCount; ++link) {
        Disconnect(link);
        bench::forgetLink(link);
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        const bool connected = connectAll(state, *sim);
        seconds = bench::secondsSince(start);
        state.SetIterationTime(seconds);
        if (!connected) break;
        for (std::uint16_t link = 0; link < boardCount; ++link) {
            Disconnect(link);
            bench::forgetLink(link);
        }
    }
    if (state.error_occurred()) return;
    state.counters["links"] = boardCount;
    state.counters["ms_all"] = seconds * 1e3;
    state.counters["us/connect"] = seconds / boardCount * 1e6;
}

// A sweep reads one register on each of the 1024 links in turn, each board
// holding its own link number in its port register; side by side with as many
// reads on one link.
void sweepAllLinks(benchmark::State& state) {
    boardsim::Simulator* sim = simulator(state);
    if (sim == nullptr || !connectAll(state, *sim)) return;
    for (std::uint16_t link = 0; link < boardCount; ++link) {
        if (!SetPort(link, 0, link)) return bench::failWithErrno(state, "SetPort on link " + std::to_string(link));
    }
    const std::uint64_t framesBefore = framesOnAllBoards(*sim);
    std::uint16_t next = 0;
    std::uint64_t sweepReads = 0;
    std::uint16_t value = 0;
    const auto readInSweep = [&] {
        const std::uint16_t link = next;
        next = static_cast<std::uint16_t>((next + 1) % boardCount);
        ++sweepReads;
        return GetPort(link, 0, &value) && value == link;
    };
    const auto readOnOneLink = [&] { return GetPort(0, 0, &value) && value == 0; };
    bench::compareSideBySide(state, "sweep vs one link", readInSweep, readOnOneLink, 0.0);
    if (state.error_occurred()) return;
    const std::uint64_t frames = framesOnAllBoards(*sim) - framesBefore;
    state.counters["frames/read"] = static_cast<double>(frames) / static_cast<double>(2 * sweepReads);
    state.counters["sweep_ms"] = boardCount / state.counters["a/s"] * 1e3;
}

}  // namespace

BENCHMARK(libraryVsRawOnBoardsim)->Name("compare/register_read/boardsim")->UseRealTime();
BENCHMARK(boardsimVsMinimalBoard)->Name("compare/register_read/boardsim_vs_minimal_board")->UseRealTime();
BENCHMARK(sweepAllLinks)->Name("compare/register_read/sweep_1024_links_vs_one_link")->UseRealTime();
// Each connection leaves a port in TIME_WAIT for a minute after Disconnect: a
// few rounds only, so that repeated runs never exhaust the ephemeral ports.
BENCHMARK(connectAllLinks)->Name("links/connect_all_1024")->UseManualTime()->Iterations(1)->Repetitions(5);

// The library against boardsim: register reads side by side with the raw
// client and with the minimal board, and 1024 links to boardsim serving 1024
// boards (time to connect them all, one register read on each in a sweep).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The least a client can do to connect within a bound: a non-blocking
// socket made close-on-exec at creation, connect, a poll bounded by the same
// 3 s as the library's connect, and the socket's error. Returns the socket,
// or -1 with errno set.
int rawConnect(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) return -1;
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&board), sizeof board) != 0 && errno == EINPROGRESS) {
        pollfd watched{socket, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&watched, 1, 3000) != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            if (error != 0) errno = error;
            ::close(socket);
            return -1;
        }
    }
    return socket;
}

// Connect on each of the 1024 links against a raw connect to the same
// boards, in rounds that alternate and swap their order each time; each
// round's close (Disconnect for the library) is not timed. Medians of the rounds.
void connectAllLinksVsRaw(benchmark::State& state) {
    boardsim::Simulator* sim = simulator(state);
    if (sim == nullptr) return;
    for (std::uint16_t link = 0; link < boardCount; ++link) {
        Disconnect(link);
        bench::forgetLink(link);
    }
    std::vector<int> rawSockets(boardCount, -1);
    std::vector<double> library;
    std::vector<double> raw;
    bool libraryFirst = true;
    const auto throughLibrary = [&] {
        const auto start = bench::Clock::now();
        const bool connected = connectAll(state, *sim);
        library.push_back(bench::secondsSince(start));
        for (std::uint16_t link = 0; link < boardCount; ++link) {
            Disconnect(link);
            bench::forgetLink(link);
        }
        return connected;
    };
    const auto throughRawSockets = [&] {
        const auto start = bench::Clock::now();
        for (std::size_t board = 0; board < boardCount; ++board) {
            rawSockets[board] = rawConnect(sim->port(board));
            if (rawSockets[board] < 0) {
                bench::failWithErrno(state, "raw connect to board " + std::to_string(board));
                return false;
            }
        }
        raw.push_back(bench::secondsSince(start));
        for (int& socket : rawSockets) ::close(std::exchange(socket, -1));
        return true;
    };
    for (auto _ : state) {
        const bool done =
            libraryFirst ? throughLibrary() && throughRawSockets() : throughRawSockets() && throughLibrary();
        if (!done) break;
        libraryFirst = !libraryFirst;
    }
    if (state.error_occurred() || library.empty() || raw.empty()) return;
    const double librarySeconds = bench::median(library);
    const double rawSeconds = bench::median(raw);
    state.SetLabel("Connect vs raw connect");
    state.counters["library_ms_all"] = librarySeconds * 1e3;
    state.counters["raw_ms_all"] = rawSeconds * 1e3;
    state.counters["ratio"] = librarySeconds / rawSeconds;
    state.counters["goal"] = 1.05;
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
// Each round connects 2048 sockets; eight rounds, so that TIME_WAIT stays within the ephemeral ports.
BENCHMARK(connectAllLinksVsRaw)->Name("links/connect_all_1024_vs_raw")->Iterations(8)->Repetitions(1)->UseRealTime();

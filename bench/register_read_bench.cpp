// Register reads through the library against a raw-socket client doing the
// same work, side by side, on the same minimal board.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "boardlink.h"
#include "raw_client.h"

namespace {

constexpr std::uint16_t libraryLink = 0;
constexpr std::uint16_t portRegister = 2;
constexpr std::uint16_t minimalBoardValue = bench::MinimalBoard::registerValue;

void libraryVsRawOnMinimalBoard(benchmark::State& state) {
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (board == nullptr || !bench::connectLink(state, libraryLink, board->port())) return;
    static bench::RawClient raw;
    static bool rawConnected = false;
    if (!rawConnected && !(rawConnected = raw.connect(board->port())))
        return bench::failWithErrno(state, "raw client: connect");

    std::uint16_t value = 0;
    const auto throughLibrary = [&] {
        return AccessBoardRegister(libraryLink, 0, 0, portRegister, &value) && value == minimalBoardValue;
    };
    const auto throughRawSocket = [&] { return raw.readRegister(portRegister, value) && value == minimalBoardValue; };
    bench::compareSideBySide(state, "library vs raw", throughLibrary, throughRawSocket, 0.97);
}

}  // namespace

BENCHMARK(libraryVsRawOnMinimalBoard)->Name("compare/register_read/minimal_board")->UseRealTime();

// Register reads through the library against a raw-socket client doing the
// same work, side by side, on the same minimal board: once against the
// plainest client, once against one whose socket has the same 3 s send
// and receive time-outs as the library's, which shows what the bound costs,
// and once more with the link's own bounds in place of the process's.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "boardlink.h"
#include "raw_client.h"

namespace {

constexpr std::uint16_t libraryLink = 0;
constexpr std::uint16_t portRegister = 2;
constexpr std::uint16_t minimalBoardValue = bench::MinimalBoard::registerValue;

// One raw client per kind, connected on first use and kept, as the library's link is.
bench::RawClient* rawClient(benchmark::State& state, std::uint16_t port, bench::RawClient::Timeouts timeouts) {
    static bench::RawClient clients[2];
    static bool connected[2] = {};
    const auto kind = static_cast<std::size_t>(timeouts);
    if (!connected[kind] && !(connected[kind] = clients[kind].connect(port, timeouts))) {
        bench::failWithErrno(state, "raw client: connect");
        return nullptr;
    }
    return &clients[kind];
}

// linkBoundsMs: 0 keeps the process's bounds, otherwise the link's own
// (boardlink_set_time_limits), as a test that gives one board its limit has them.
void libraryVsRaw(benchmark::State& state, bench::RawClient::Timeouts timeouts, std::uint32_t linkBoundsMs = 0) {
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (board == nullptr || !bench::connectLink(state, libraryLink, board->port())) return;
    if (!boardlink_set_time_limits(libraryLink, linkBoundsMs, linkBoundsMs))
        return bench::failWithErrno(state, "boardlink_set_time_limits");
    bench::RawClient* raw = rawClient(state, board->port(), timeouts);
    if (raw == nullptr) return;

    std::uint16_t value = 0;
    const auto throughLibrary = [&] {
        return AccessBoardRegister(libraryLink, 0, 0, portRegister, &value) && value == minimalBoardValue;
    };
    const auto throughRawSocket = [&] { return raw->readRegister(portRegister, value) && value == minimalBoardValue; };
    const bool bounded = timeouts == bench::RawClient::Timeouts::likeTheLibrary;
    bench::compareSideBySide(state,
                             linkBoundsMs != 0 ? "library with the link's own bounds vs raw with time-outs"
                             : bounded         ? "library vs raw with time-outs"
                                               : "library vs raw",
                             throughLibrary, throughRawSocket, 0.97);
    boardlink_set_time_limits(libraryLink, 0, 0);
}

}  // namespace

BENCHMARK_CAPTURE(libraryVsRaw, plain, bench::RawClient::Timeouts::none)
    ->Name("compare/register_read/minimal_board")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryVsRaw, bounded, bench::RawClient::Timeouts::likeTheLibrary)
    ->Name("compare/register_read/minimal_board_raw_with_time_outs")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryVsRaw, linkBounds, bench::RawClient::Timeouts::likeTheLibrary, 3000)
    ->Name("compare/register_read/minimal_board_link_bounds")
    ->UseRealTime();

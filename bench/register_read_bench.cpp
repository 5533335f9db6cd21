// Register reads through the library against raw-socket clients, side by
// side, on the same minimal board: against one doing the same work as the
// library (the stale-byte drop, the acknowledgement at once, 3 s time-outs),
// against the plainest ping-pong, against a ping-pong whose socket has the
// library's time-outs, which shows what the bound costs, and once more with
// the link's own bounds in place of the process's.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "boardlink.h"
#include "raw_client.h"

namespace {

constexpr std::uint16_t libraryLink = 0;
constexpr std::uint16_t portRegister = 2;
constexpr std::uint16_t minimalBoardValue = bench::MinimalBoard::registerValue;

using Work = bench::RawClient::Work;

// One raw client per kind, connected on first use and kept, as the library's link is.
bench::RawClient* rawClient(benchmark::State& state, std::uint16_t port, bench::RawClient::Timeouts timeouts,
                            Work work) {
    static bench::RawClient clients[4];
    static bool connected[4] = {};
    const auto kind = static_cast<std::size_t>(timeouts) * 2 + static_cast<std::size_t>(work);
    if (!connected[kind] && !(connected[kind] = clients[kind].connect(port, timeouts, work))) {
        bench::failWithErrno(state, "raw client: connect");
        return nullptr;
    }
    return &clients[kind];
}

// linkBoundsMs: 0 keeps the process's bounds, otherwise the link's own
// (boardlink_set_time_limits), as a test that gives one board its limit has them.
// work: what the raw client does besides the ping-pong; the goal is the
// ratio that the library must reach against it.
void libraryVsRaw(benchmark::State& state, bench::RawClient::Timeouts timeouts, Work work, std::uint32_t linkBoundsMs,
                  double goal) {
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (board == nullptr || !bench::connectLink(state, libraryLink, board->port())) return;
    if (!boardlink_set_time_limits(libraryLink, linkBoundsMs, linkBoundsMs))
        return bench::failWithErrno(state, "boardlink_set_time_limits");
    bench::RawClient* raw = rawClient(state, board->port(), timeouts, work);
    if (raw == nullptr) return;

    std::uint16_t value = 0;
    const auto throughLibrary = [&] {
        return AccessBoardRegister(libraryLink, 0, 0, portRegister, &value) && value == minimalBoardValue;
    };
    const auto throughRawSocket = [&] { return raw->readRegister(portRegister, value) && value == minimalBoardValue; };
    const bool bounded = timeouts == bench::RawClient::Timeouts::likeTheLibrary;
    const char* label = work == Work::likeTheLibrary ? "library vs raw doing the same work"
                        : linkBoundsMs != 0          ? "library with the link's own bounds vs raw with time-outs"
                        : bounded                    ? "library vs raw ping-pong with time-outs"
                                                     : "library vs raw ping-pong";
    bench::compareSideBySide(state, label, throughLibrary, throughRawSocket, goal);
    boardlink_set_time_limits(libraryLink, 0, 0);
}

}  // namespace

// The drop of stale bytes and the acknowledgement at once cost a receive and
// a setsockopt per read, and an ACK packet: against a plain ping-pong the
// goal is lower than against a raw client that does the same.
BENCHMARK_CAPTURE(libraryVsRaw, sameWork, bench::RawClient::Timeouts::likeTheLibrary, Work::likeTheLibrary, 0, 0.95)
    ->Name("compare/register_read/minimal_board_raw_same_work")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryVsRaw, plain, bench::RawClient::Timeouts::none, Work::pingPong, 0, 0.80)
    ->Name("compare/register_read/minimal_board")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryVsRaw, bounded, bench::RawClient::Timeouts::likeTheLibrary, Work::pingPong, 0, 0.80)
    ->Name("compare/register_read/minimal_board_raw_with_time_outs")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryVsRaw, linkBounds, bench::RawClient::Timeouts::likeTheLibrary, Work::likeTheLibrary, 3000,
                  0.95)
    ->Name("compare/register_read/minimal_board_link_bounds")
    ->UseRealTime();

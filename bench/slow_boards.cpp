/*
 * Starts the delayed boards once per process and maps a flat board number to a simulator and a
 * board within it.
 */
#include "slow_boards.h"

#include <string>

#include "bench_support.h"

namespace bench {

namespace {

constexpr std::size_t simulatorCount = 8;
constexpr std::size_t boardsPerSimulator = slowBoardCount / simulatorCount;

}  // namespace

SlowBoards* SlowBoards::get(benchmark::State& state) {
    static std::unique_ptr<SlowBoards> started;
    static std::string startError;
    // A failed start is remembered: later calls report the same error without trying again.
    if (!started && startError.empty()) {
        try {
            auto boards = std::make_unique<SlowBoards>();
            for (std::size_t i = 0; i < simulatorCount; ++i) {
                boardsim::SimulatorConfig config{.boards = boardsPerSimulator};
                config.faults.assign(boardsPerSimulator, boardsim::Faults{.replyDelay = slowReplyDelay});
                boards->simulators_.push_back(std::make_unique<boardsim::Simulator>(std::move(config)));
            }
            // Published only when every simulator has started; an exception before this destroys
            // the partial set.
            started = std::move(boards);
        } catch (const std::exception& error) {
            startError = std::string("boardsim: ") + error.what();
        }
    }
    if (!started) fail(state, startError);
    return started.get();
}

// With 32 boards per simulator, board 70 is board 6 of simulator 2. The number must be below
// slowBoardCount.
std::uint16_t SlowBoards::port(std::size_t board) const {
    return simulators_[board / boardsPerSimulator]->port(board % boardsPerSimulator);
}

}  // namespace bench

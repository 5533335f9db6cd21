// 256 boardsim boards whose replies take 1 ms each, shared by the benchmarks
// that sweep them. They are served by eight simulators of 32, each with its
// event loop on a thread of its own, as each real board has its own
// controller: one loop serving all 256 answers 64 frames that arrive at once
// some 0.4 ms late.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "boardsim/simulator.h"

namespace bench {

inline constexpr std::size_t slowBoardCount = 256;
inline constexpr auto slowReplyDelay = std::chrono::milliseconds(1);

class SlowBoards {
public:
    // The simulators, started on first use; null (after fail) if they cannot start.
    static SlowBoards* get(benchmark::State& state);

    std::uint16_t port(std::size_t board) const;

private:
    std::vector<std::unique_ptr<boardsim::Simulator>> simulators_;
};

}  // namespace bench

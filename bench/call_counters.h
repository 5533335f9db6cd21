// Counts, per thread, the heap allocations and the socket sends and receives
// that the code under measurement makes. The benchmark binary replaces
// malloc, operator new, send and recv with counting versions that forward to
// the real ones; only a thread inside a CountingScope counts, so the boards'
// own threads never disturb a measurement.
#pragma once

#include <cstdint>

namespace bench {

struct CallCounts {
    std::uint64_t allocations = 0;
    std::uint64_t sends = 0;
    std::uint64_t receives = 0;
};

// Counts on the calling thread while it lives; counts() tells how many so far.
class CountingScope {
public:
    CountingScope();
    ~CountingScope();
    CountingScope(const CountingScope&) = delete;
    CountingScope& operator=(const CountingScope&) = delete;

    CallCounts counts() const;

private:
    CallCounts start_;
};

// Checks that the counters see an operator new, a malloc (where counted) and
// a send and a receive, so that a zero in the figures is a true zero.
bool countingWorks();

// False when this build cannot see malloc itself (a sanitizer owns it):
// then only operator new is counted.
bool countsMalloc();

}  // namespace bench

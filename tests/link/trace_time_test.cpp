// The time in front of every trace line: fixed width, every field padded
// with zeros, also when the second's text comes from the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "link/trace.h"

namespace boardtest {
namespace {

using namespace std::chrono;

std::string timeText(sys_time<microseconds> instant) {
    boardlink::LineText line;
    boardlink::trace::appendUtcTime(line, system_clock::time_point(instant));
    return std::string(line.text());
}

struct Instant {
    sys_days day;
    microseconds sinceMidnight;
    const char* expected;
};

TEST(TraceTime, EveryFieldIsZeroPaddedToItsWidth) {
    const Instant table[] = {
        {2026y / 1 / 2, 3h + 4min + 5s + 7us, "2026-01-02T03:04:05.000007Z"},
        {2026y / 1 / 2, 3h + 4min + 5s + 70us, "2026-01-02T03:04:05.000070Z"},  // the same second, from the cache
        {2026y / 12 / 31, 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999999Z"},
        {2027y / 1 / 1, 0us, "2027-01-01T00:00:00.000000Z"},
        {1970y / 1 / 1, 0us, "1970-01-01T00:00:00.000000Z"},
        {2024y / 2 / 29, 12h + 30min, "2024-02-29T12:30:00.000000Z"},
    };
    for (const Instant& c : table) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(timeText(c.day + c.sinceMidnight), c.expected);
    }
}

}  // namespace
}  // namespace boardtest

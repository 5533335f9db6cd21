// The rounds' deadline rules, which monitor's rounds and qualify's samples
// both keep: starts at whole periods from the first, a deadline a little
// short of the period, and the starts that were missed said once a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace boardctl {

// Round start k is k periods after the first, whatever the rounds before
// took, so that a watch over hours does not drift; after a round that took
// longer than the period, the next starts at the next start still ahead.
class RoundSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit RoundSchedule(double seconds)
        : period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

    Clock::duration period() const { return period_; }
    Clock::time_point start(std::int64_t slot) const { return first_ + slot * period_; }
    // The same start by the wall clock, as the rows give it.
    std::chrono::system_clock::time_point wallStart(std::int64_t slot) const {
        return firstWall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(slot * period_);
    }
    // The first start after now.
    std::int64_t slotAfter(Clock::time_point now) const { return (now - first_) / period_ + 1; }
    Clock::time_point nextStart(Clock::time_point now) const { return start(slotAfter(now)); }

private:
    Clock::duration period_;
    Clock::time_point first_ = Clock::now();
    std::chrono::system_clock::time_point firstWall_ = std::chrono::system_clock::now();
};

// A round's deadline in a period: a little less than the period, so that a
// round that runs to it ends before the next starts (at the period itself
// it ended just after, and every other start was lost).
double deadlineWithin(double periodSeconds);

// Starts that were missed: said on standard error when the first is, and
// once more, with how many in all, when the starts are kept again or the
// run ends, not once a round. `who` comes first ("127.0.0.1:20001: step
// nominal: "), `noun` names a round ("round", "sample").
class MissedStarts {
public:
    explicit MissedStarts(std::string who = "", std::string noun = "round") : who_(std::move(who)), noun_(noun) {}
    ~MissedStarts() { endRun(); }
    MissedStarts(const MissedStarts&) = delete;
    MissedStarts& operator=(const MissedStarts&) = delete;

    // `why` says what made round `round` miss `missed` starts: "took 1.2 s,
    // longer than the period of 1 s".
    void afterRound(unsigned round, std::int64_t missed, const std::string& why);
    void endRun();

private:
    std::string who_;
    std::string noun_;
    std::int64_t runMissed_ = 0;
    unsigned firstRound_ = 0;
    unsigned lastRound_ = 0;
};

}  // namespace boardctl

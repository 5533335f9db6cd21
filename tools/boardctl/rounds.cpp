#include "rounds.h"

#include <algorithm>
#include <iostream>

namespace boardctl {

namespace {

// What a round of 64 boards needs to print its rows and wait again.
constexpr double deadlineMarginShare = 0.05;
constexpr double deadlineMarginSeconds = 0.05;

}  // namespace

double deadlineWithin(double periodSeconds) {
    return periodSeconds - std::min(periodSeconds * deadlineMarginShare, deadlineMarginSeconds);
}

void MissedStarts::afterRound(unsigned round, std::int64_t missed, const std::string& why) {
    if (missed <= 0) return endRun();
    if (runMissed_ == 0) {
        std::cerr << "boardctl: " << who_ << noun_ << ' ' << round << ' ' << why << ": " << missed << ' ' << noun_
                  << " start" << (missed == 1 ? "" : "s") << " missed\n";
        firstRound_ = round;
    }
    runMissed_ += missed;
    lastRound_ = round;
}

void MissedStarts::endRun() {
    if (runMissed_ > 0 && lastRound_ > firstRound_)
        std::cerr << "boardctl: " << who_ << noun_ << "s " << firstRound_ << " to " << lastRound_ << " missed "
                  << runMissed_ << ' ' << noun_ << " starts in all\n";
    runMissed_ = 0;
}

}  // namespace boardctl

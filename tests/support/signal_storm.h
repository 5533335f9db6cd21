// Signals that interrupt the thread under test again and again, for the
// tests of waits that must resume after a signal with only what is left of
// their bound. POSIX only: Windows has no signals that interrupt a socket call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace boardtest {

// From construction until destruction, or until `limit` has passed, sends
// the constructing thread a signal every `interval`. Its handler is installed
// without SA_RESTART, so every blocking call in between returns EINTR. The
// limit ends a storm on its own, so that a wait that restarts its whole bound
// after every signal still ends, late, and fails the test instead of hanging it.
class SignalStorm {
public:
    SignalStorm(std::chrono::microseconds interval, std::chrono::milliseconds limit);
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // How many signals the thread has taken so far.
    int taken() const;

private:
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

}  // namespace boardtest

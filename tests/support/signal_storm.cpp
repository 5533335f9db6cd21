#include "signal_storm.h"

#include <signal.h>

namespace boardtest {

namespace {

constexpr int stormSignal = SIGUSR1;
std::atomic<int> signalsTaken{0};

void countSignal(int) { signalsTaken.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SignalStorm::SignalStorm(std::chrono::microseconds interval, std::chrono::milliseconds limit)
    : target_(::pthread_self()) {
    // The handler stays installed afterwards: a signal still on its way when
    // the storm ends must not end the process.
    struct sigaction action {};
    action.sa_handler = countSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(stormSignal, &action, nullptr);
    signalsTaken = 0;
    sender_ = std::thread([this, interval, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(interval);
            ::pthread_kill(target_, stormSignal);
        }
    });
}

SignalStorm::~SignalStorm() {
    stop_ = true;
    sender_.join();
}

int SignalStorm::taken() const { return signalsTaken.load(); }

}  // namespace boardtest

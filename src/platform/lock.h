// The locks that guard a link and the shared frames. Taking one when nobody
// else holds it costs no system call and no call into another library: on
// POSIX it is one or two atomic operations, and only a thread that finds it
// held waits in the kernel (a futex, through std::atomic's wait). Windows'
// slim reader/writer lock likewise works in user space until two threads
// meet. All start unlocked in zeroed storage, so loading the library does
// no work.
#pragma once

#include <atomic>
#include <cstdint>

namespace boardlink::platform {

#if defined(_WIN32)
// An SRWLOCK, held exclusively; the Windows calls live in the socket layer, so
// that no header of the library needs <windows.h>.
class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

private:
    void* state_ = nullptr;  // SRWLOCK_INIT
};
#else
// The three-state lock of "Futexes Are Tricky" (Drepper). Measured against
// std::mutex, whose lock and unlock go through the C library's general
// mutex, it takes a third of a per cent off a register read on one CPU.
class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() {
        int expected = free;
        if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire)) waitForIt();
    }
    void unlock() {
        if (state_.exchange(free, std::memory_order_release) == heldWithWaiters) state_.notify_one();
    }

private:
    static constexpr int free = 0;
    static constexpr int held = 1;
    static constexpr int heldWithWaiters = 2;

    // Whoever takes the lock from here on marks it as waited for, so that
    // its unlock wakes the next waiter (at worst one wake-up too many).
    void waitForIt() {
        while (state_.exchange(heldWithWaiters, std::memory_order_acquire) != free) {
            state_.wait(heldWithWaiters, std::memory_order_relaxed);
        }
    }

    std::atomic<int> state_{free};
};
#endif

#if defined(_WIN32)
// A lock that its waiters take in the order they came: a link's lock. An
// SRWLOCK alone is not fair: under Wine a thread that called on a link again
// and again took it back thousands of times in a row, while three other
// threads and a Disconnect waited for it for over a minute. Each taker draws
// a ticket under the SRWLOCK and sleeps on the condition variable until the
// lock serves that ticket.
class TurnLock {
public:
    constexpr TurnLock() = default;
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;
    void lock();
    void unlock();

private:
    void* guard_ = nullptr;        // SRWLOCK_INIT, over the two counts
    void* turnChanged_ = nullptr;  // CONDITION_VARIABLE_INIT
    std::uint32_t nextTicket_ = 0;
    std::uint32_t serving_ = 0;
};
#else
// A lock that its waiters take in the order they came: a link's lock. With
// the lock above, a thread that calls on a link again and again took the
// lock back each time before the thread woken for it ran, and on one CPU a
// Connect or Disconnect waiting for that link never got it. Each taker draws
// a ticket and waits until the lock serves that ticket.
class TurnLock {
public:
    constexpr TurnLock() = default;
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;

    void lock() {
        const std::uint32_t ticket = nextTicket_.fetch_add(1);
        for (std::uint32_t serving = serving_.load(); serving != ticket; serving = serving_.load()) {
            serving_.wait(serving);
        }
    }
    // Sequentially consistent with the draw in lock(): either the unlock sees
    // the new ticket and wakes its waiter, or the waiter sees the new turn.
    void unlock() {
        const std::uint32_t nowServing = serving_.load(std::memory_order_relaxed) + 1;
        serving_.store(nowServing);
        if (nextTicket_.load() != nowServing) serving_.notify_all();
    }

    // How many threads hold the lock or have drawn a ticket to wait for it;
    // for tests that line waiters up in a known order.
    std::uint32_t takers() const { return nextTicket_.load() - serving_.load(); }

private:
    std::atomic<std::uint32_t> nextTicket_{0};
    std::atomic<std::uint32_t> serving_{0};
};
#endif

}  // namespace boardlink::platform

// The lock that guards a link and the shared frames. Taking it when nobody
// else holds it costs no system call and no call into another library: on
// POSIX it is one atomic compare-and-swap, and only a thread that finds it
// held waits in the kernel (a futex, through std::atomic's wait). Windows'
// slim reader/writer lock likewise works in user space until two threads
// meet. Both start unlocked in zeroed storage, so loading the library does
// no work.
#pragma once

#include <atomic>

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

}  // namespace boardlink::platform

// The link's lock serves its waiters in the order they came. Each waiter is
// let go only once the one before it has drawn its ticket, so the order is
// known without any sleep or race.
#include "platform/lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace boardtest {
namespace {

TEST(TurnLock, WaitersTakeTheLockInTheOrderTheyCame) {
    constexpr int waiterCount = 6;
    boardlink::platform::TurnLock lock;
    std::vector<int> order;  // guarded by lock
    std::vector<std::thread> waiters;
    lock.lock();
    for (int i = 0; i < waiterCount; ++i) {
        waiters.emplace_back([&lock, &order, i] {
            const std::lock_guard hold(lock);
            order.push_back(i);
        });
        // Waiter i has drawn its ticket once the count of takers has grown.
        while (lock.takers() != static_cast<std::uint32_t>(i + 2)) std::this_thread::yield();
    }
    lock.unlock();
    for (std::thread& waiter : waiters) waiter.join();
    const std::vector<int> expected{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lock.takers(), 0U);
}

}  // namespace
}  // namespace boardtest

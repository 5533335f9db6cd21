// Calls from many threads: each link serialises its own calls, different
// links run in parallel, and Connect and Disconnect wait for the call in
// progress on their link.
#include <gtest/gtest.h>
#if defined(__linux__)
#  include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool eventually(Condition condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What one thread saw; the first fault is kept, so that a broken run reports
// one readable line per thread rather than thousands.
struct ThreadLog {
    int calls = 0;
    int failures = 0;
    std::string fault;

    void note(const std::string& what) {
        if (fault.empty()) fault = what;
    }
};

std::string withCause(const std::string& call) { return call + " failed, cause " + std::to_string(lastCause()); }

// The fake board answers an I2C read of n bytes with n bytes counting up from
// the offset: a reply that went to another thread's command shows.
bool i2cReadMatches(const Bytes& data, std::uint8_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != static_cast<std::uint8_t>(offset + i)) return false;
    }
    return true;
}

struct ThreadsOnLinks {
    int threads;
    int links;
};

// Thread t writes its own register and reads it back, then reads its own span
// of the I2C device, on link t % links, each link to a board of its own.
TEST(Threads, EveryReplyReachesItsOwnCommandOnSharedAndSeparateLinks) {
    constexpr int rounds = 150;
    constexpr std::uint16_t firstLink = 10;
    constexpr std::uint16_t firstRegister = 200;
    const ThreadsOnLinks table[] = {{8, 1}, {8, 8}, {12, 3}};
    for (const ThreadsOnLinks& c : table) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads on " + std::to_string(c.links) + " links");
        std::vector<std::unique_ptr<FakeBoard>> boards;
        for (int l = 0; l < c.links; ++l) {
            boards.push_back(std::make_unique<FakeBoard>());
            ASSERT_TRUE(Connect(static_cast<std::uint16_t>(firstLink + l), "127.0.0.1", boards.back()->port()));
        }
        // Fills frame bytes 9 to 72, which no command below writes.
        Bytes pattern(64);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
        ASSERT_TRUE(I2C_Write(firstLink, 0x50, 0, pattern.data(), 64, 1, 1));

        std::vector<ThreadLog> logs(static_cast<std::size_t>(c.threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < c.threads; ++t) {
            workers.emplace_back([&, t] {
                ThreadLog& log = logs[static_cast<std::size_t>(t)];
                const auto link = static_cast<std::uint16_t>(firstLink + t % c.links);
                const auto reg = static_cast<std::uint16_t>(firstRegister + t);
                for (int i = 0; i < rounds; ++i) {
                    const auto written = static_cast<std::uint16_t>((t << 11) ^ (i * 37 + 1));
                    std::uint16_t value = written;
                    log.calls += 2;
                    if (!AccessBoardRegister(link, 1, 0, reg, &value)) log.note(withCause("write"));
                    if (!AccessBoardRegister(link, 0, 0, reg, &value)) log.note(withCause("read"));
                    if (value != written)
                        log.note("read " + std::to_string(value) + ", wrote " + std::to_string(written));
                    const auto offset = static_cast<std::uint8_t>(t * 20 + i);
                    Bytes data(static_cast<std::size_t>(1 + (t + i) % 40));
                    ++log.calls;
                    if (!I2C_Read(link, 0x50, offset, static_cast<std::uint8_t>(data.size()), data.data(), 1, 1))
                        log.note(withCause("I2C read"));
                    if (!i2cReadMatches(data, offset))
                        log.note("I2C read at " + std::to_string(offset) + ": wrong bytes");
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        for (int t = 0; t < c.threads; ++t) EXPECT_EQ(logs[static_cast<std::size_t>(t)].fault, "") << "thread " << t;

        std::size_t frames = 0;
        CommandFrame first = boards[0]->frames().at(0).bytes;
        for (int l = 0; l < c.links; ++l) {
            for (const ReceivedFrame& frame : boards[static_cast<std::size_t>(l)]->frames()) {
                // Every frame is the whole shared frame: what no command writes is the same in all.
                EXPECT_TRUE(std::equal(frame.bytes.begin() + 9, frame.bytes.end(), first.begin() + 9));
            }
            frames += boards[static_cast<std::size_t>(l)]->frameCount();
            EXPECT_TRUE(Disconnect(static_cast<std::uint16_t>(firstLink + l)));
        }
        EXPECT_EQ(frames, 1 + static_cast<std::size_t>(c.threads * rounds * 3)) << "one frame per command";
    }
}

// While one call waits on a board that never answers, the calls on another
// link keep their pace: a hundred reads and a Connect finish long before
// the silent call's 3 s bound. Disconnect on the silent link waits for it.
TEST(Threads, ASilentBoardHoldsUpOnlyItsOwnLink) {
    FakeBoard silent;
    silent.script(Answer::silence());
    FakeBoard healthy;
    healthy.setRegister(1, 0xBEEF);
    constexpr std::uint16_t silentLink = 20;
    constexpr std::uint16_t healthyLink = 21;
    constexpr std::uint16_t otherLink = 22;
    ASSERT_TRUE(Connect(silentLink, "127.0.0.1", silent.port()));
    ASSERT_TRUE(Connect(healthyLink, "127.0.0.1", healthy.port()));

    std::atomic<bool> silentCallDone{false};
    bool silentResult = true;
    int silentCause = 0;
    const auto start = Clock::now();
    Clock::duration silentElapsed{};
    std::thread waiting([&] {
        std::uint16_t value = 0;
        clearCause();
        silentResult = AccessBoardRegister(silentLink, 0, 0, 1, &value);
        silentCause = lastCause();
        silentElapsed = Clock::now() - start;
        silentCallDone = true;
    });
    // Once the board holds the frame, the call is in its wait.
    ASSERT_TRUE(eventually([&] { return silent.frameCount() == 1; }, 2s));

    for (int i = 0; i < 100; ++i) {
        std::uint16_t value = 0;
        ASSERT_TRUE(AccessBoardRegister(healthyLink, 0, 0, 1, &value)) << "read " << i;
        ASSERT_EQ(value, 0xBEEF);
    }
    EXPECT_TRUE(Connect(otherLink, "127.0.0.1", healthy.port()));
    EXPECT_TRUE(Disconnect(otherLink));
    EXPECT_FALSE(silentCallDone) << "the other links' calls waited for the silent board";

    EXPECT_TRUE(Disconnect(silentLink)) << "the silent call left its link out of step";
    EXPECT_GE(Clock::now() - start, 2900ms) << "Disconnect returned while the call on its link was still waiting";
    waiting.join();
    EXPECT_FALSE(silentResult);
    EXPECT_EQ(silentCause, ETIMEDOUT);
    EXPECT_GE(silentElapsed, 2900ms);
    EXPECT_TRUE(Disconnect(healthyLink));
}

// Workers call on a link while another thread connects and disconnects it
// again and again, now and then to a port where nothing listens. A call
// either succeeds with the board's own value or fails because the link had
// no connection at that moment; nothing crashes and no socket is left open.
TEST(Threads, ConnectAndDisconnectRaceCommandsOnTheSameLink) {
    FakeBoard board;
    board.setRegister(1, 0xBEEF);
    const RefusingPort nothingListens;
    constexpr std::uint16_t link = 30;
    const std::size_t descriptors = openDescriptorCount();

    std::atomic<bool> stop{false};
    constexpr int workerCount = 4;
    std::vector<ThreadLog> logs(workerCount);
    std::vector<std::thread> workers;
    for (int t = 0; t < workerCount; ++t) {
        workers.emplace_back([&, t] {
            ThreadLog& log = logs[static_cast<std::size_t>(t)];
            for (int i = 0; !stop; ++i) {
                std::uint16_t value = 0;
                Bytes data(8);
                std::uint8_t byte = 0;
                bool succeeded = false;
                bool rightValue = true;
                clearCause();
                switch ((t + i) % 4) {
                    case 0:
                        succeeded = AccessBoardRegister(link, 0, 0, 1, &value);
                        rightValue = value == 0xBEEF;
                        break;
                    case 1:
                        succeeded = SetPort(link, 0, static_cast<std::uint16_t>(i));
                        break;
                    case 2:
                        succeeded = EEPROM_Read(link, 0, 5, &byte);
                        break;
                    default:
                        succeeded = I2C_Read(link, 0x50, 0x40, 8, data.data(), 1, 1);
                        rightValue = i2cReadMatches(data, 0x40);
                        break;
                }
                const int cause = lastCause();
                ++log.calls;
                if (!succeeded) {
                    ++log.failures;
                    if (cause != ENOTCONN)
                        log.note("call " + std::to_string(i) + " failed with cause " + std::to_string(cause));
                } else if (!rightValue) {
                    log.note("call " + std::to_string(i) + " succeeded with a value that is not the board's");
                }
            }
        });
    }
    // A bounded amount of work: 150 rounds, or as many as fit in 10 s (at
    // least 20). Under Wine on a loaded machine a round once took seconds,
    // and 150 of them ran past the test's limit.
    const auto budget = Clock::now() + 10s;
    for (int round = 0; round < 150 && (round < 20 || Clock::now() < budget); ++round) {
        if (round % 10 == 9) {
            EXPECT_FALSE(Connect(link, "127.0.0.1", nothingListens.port()));
        } else {
            EXPECT_TRUE(Connect(link, "127.0.0.1", board.port()));
        }
        std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(Disconnect(link));
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();

    int calls = 0;
    int failures = 0;
    for (const ThreadLog& log : logs) {
        EXPECT_EQ(log.fault, "");
        calls += log.calls;
        failures += log.failures;
    }
    EXPECT_GT(failures, 0) << "no call met the link disconnected";
    EXPECT_GT(calls - failures, 0) << "no call met the link connected";
    EXPECT_TRUE(board.waitForAllClosed(board.connectionsAccepted(), 10s));
    EXPECT_EQ(openDescriptorCount(), descriptors) << "a socket was left open";
}

#if defined(__linux__)
// The process's threads on one CPU, for as long as this lives.
class OnOneCpu {
public:
    OnOneCpu() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneCpu() { ::sched_setaffinity(0, sizeof before_, &before_); }
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

private:
    cpu_set_t before_;
};

// Two threads call on a link back to back, all on one CPU. Each took the
// link's lock back after its call before the woken Disconnect could run, so
// that Disconnect waited for as long as they called. Now the link serves its
// waiters in turn.
TEST(Threads, ADisconnectGetsALinkThatOtherThreadsCallOnBackToBackOnOneCpu) {
    const OnOneCpu oneCpu;  // before the threads start: they keep its CPU
    FakeBoard board;
    constexpr std::uint16_t link = 31;
    ASSERT_TRUE(Connect(link, "127.0.0.1", board.port()));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                std::uint16_t value = 0;
                AccessBoardRegister(link, 0, 0, 1, &value);
                ++calls;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return calls > 100; }, 30s));
    // Gives up the wait after a minute, so that a link that starves its
    // waiter fails here rather than at the test runner's limit.
    std::atomic<bool> disconnected{false};
    std::thread disconnecter([&] { disconnected = Disconnect(link); });
    const bool inTime = eventually([&] { return disconnected.load(); }, 60s);
    stop = true;
    disconnecter.join();
    for (std::thread& caller : callers) caller.join();
    EXPECT_TRUE(inTime) << "Disconnect waited a minute for a link in use";
    EXPECT_TRUE(disconnected);
}
#endif

}  // namespace
}  // namespace boardtest

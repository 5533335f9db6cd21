// Threads on links of their own against boardsim, whose boards keep
// registers, EEPROM and I2C memories as a real board does.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "boardsim/simulator.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BoardLog {
    std::uint64_t frames = 0;  // that the thread's calls sent
    int rounds = 0;
    std::string fault;

    void check(bool holds, const std::string& what, int round) {
        if (!holds && fault.empty()) fault = "round " + std::to_string(round) + ": " + what;
    }
};

// One round on a link of its own: a register in a bank of the thread's,
// an EEPROM byte, and a run of bytes of an I2C device, each written and read
// back. I2C writes of more than 64 bytes go out in packets, with a pause.
void oneRound(std::uint16_t link, int thread, int round, BoardLog& log) {
    const auto bank = static_cast<std::uint16_t>(thread % 15 + 1);
    const auto reg = static_cast<std::uint16_t>(300 + round % 64);
    const auto written = static_cast<std::uint16_t>(thread * 4099 + round * 31);
    std::uint16_t value = written;
    log.check(AccessBoardRegister(link, 1, bank, reg, &value), "register write", round);
    log.check(AccessBoardRegister(link, 0, bank, reg, &value) && value == written, "register read back", round);

    const auto eepromAddress = static_cast<std::uint16_t>(round * 37 + thread);
    const auto byte = static_cast<std::uint8_t>(thread * 16 + round);
    std::uint8_t readByte = 0;
    log.check(EEPROM_Write(link, 0, eepromAddress, byte), "EEPROM write", round);
    log.check(EEPROM_Read(link, 0, eepromAddress, &readByte) && readByte == byte, "EEPROM read back", round);

    const auto length = static_cast<std::uint8_t>(1 + round % 80);
    const auto offset = static_cast<std::uint8_t>(round * 13);
    Bytes data(length);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(thread + round) + i);
    Bytes readBack(length);
    log.check(I2C_Write(link, 0xA0, offset, data.data(), length, 1, 1), "I2C write", round);
    log.check(I2C_Read(link, 0xA0, offset, length, readBack.data(), 1, 1) && readBack == data, "I2C read back", round);
    log.frames += 2 + 4 + static_cast<std::uint64_t>((length + 63) / 64) + 1;
}

// Eight threads, each on its own link to its own board, for two seconds:
// every value read back is the thread's own, and every board received
// exactly the frames of its own thread.
TEST(ThreadsOnBoardsim, EachThreadOnItsOwnLinkReadsBackWhatItWrote) {
    constexpr int threads = 8;
    constexpr std::uint16_t firstLink = 40;
    boardsim::Simulator sim({.boards = threads});
    for (int t = 0; t < threads; ++t) {
        ASSERT_TRUE(
            Connect(static_cast<std::uint16_t>(firstLink + t), "127.0.0.1", sim.port(static_cast<std::size_t>(t))));
    }
    std::vector<BoardLog> logs(threads);
    std::vector<std::thread> workers;
    const auto end = Clock::now() + 2s;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            BoardLog& log = logs[static_cast<std::size_t>(t)];
            for (; Clock::now() < end && log.fault.empty(); ++log.rounds) {
                oneRound(static_cast<std::uint16_t>(firstLink + t), t, log.rounds, log);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const BoardLog& log = logs[static_cast<std::size_t>(t)];
        EXPECT_EQ(log.fault, "");
        EXPECT_GT(log.rounds, 0);
        EXPECT_EQ(sim.counters(static_cast<std::size_t>(t)).framesReceived, log.frames);
        EXPECT_TRUE(Disconnect(static_cast<std::uint16_t>(firstLink + t)));
    }
}

}  // namespace
}  // namespace boardtest

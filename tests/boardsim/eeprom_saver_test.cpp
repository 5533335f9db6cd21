// The EEPROM saver: saves run on its own thread, a burst of changes costs one
// save, and a change made while a save runs is saved after it.
#include "boardsim/eeprom_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "boardsim/eeprom_file.h"
#include "temp_folder.h"

namespace boardsim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SaverFolder : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    std::uint8_t savedByte(std::size_t board, std::size_t address) {
        auto content = std::make_unique<BoardModel::Eeprom>();
        return readEepromFile(eepromFilePath(dir, board), *content) ? (*content)[address] : 0;
    }

    boardtest::TempFolder temporary;
    const fs::path dir = temporary.path;
};

TEST_F(SaverFolder, ABurstOfChangesCostsOneSaveAndStopSavesNothingMore) {
    std::atomic<int> copies{0};
    EepromSaver saver(
        {eepromFilePath(dir, 0)},
        [&](std::size_t, BoardModel::Eeprom& into) {
            into.fill(0x33);
            ++copies;
        },
        500ms);  // far longer than the burst takes, even on a loaded machine
    for (int i = 0; i < 100; ++i) saver.changed(0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (copies == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(saver.stop(), 0U);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(savedByte(0, 0), 0x33);
}

// The event loop reports changes while the saver writes: it must never wait
// for the disk, and the change it reports is saved by a later save.
TEST_F(SaverFolder, AChangeMadeWhileASaveRunsNeitherWaitsForItNorIsLost) {
    std::mutex mutex;
    std::condition_variable changed;
    bool copying = false;
    bool release = false;
    std::uint8_t value = 1;
    EepromSaver saver(
        {eepromFilePath(dir, 0)},
        [&](std::size_t, BoardModel::Eeprom& into) {
            std::unique_lock lock(mutex);
            into.fill(value);
            copying = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        },
        1ms);
    saver.changed(0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return copying; }));
        value = 2;
    }
    auto report = std::async(std::launch::async, [&] { saver.changed(0); });
    EXPECT_EQ(report.wait_for(10s), std::future_status::ready) << "a change waited for the save in progress";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    report.wait();
    EXPECT_EQ(saver.stop(), 0U);
    EXPECT_EQ(savedByte(0, 100), 2);
}

}  // namespace
}  // namespace boardsim

// Saves the boards' EEPROMs to their files on a thread of its own, a little
// after each change, so that the event loop never waits for the disk (199
// boards saving on it once raised a client's p99 from 0.17 ms to 48 ms).
// A change stays marked until a save of it succeeds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_model.h"

namespace boardsim {

class EepromSaver {
public:
    // Copies board's EEPROM as it is now; called on the saver's thread.
    using Copy = std::function<void(std::size_t board, BoardModel::Eeprom& into)>;

    // files[i] is board i's file. Problems go to standard error.
    EepromSaver(std::vector<std::filesystem::path> files, Copy copy, std::chrono::milliseconds delay);
    // Stops, as stop() does.
    ~EepromSaver();
    EepromSaver(const EepromSaver&) = delete;
    EepromSaver& operator=(const EepromSaver&) = delete;

    // The board's EEPROM has changed: it is saved `delay` later, so that a
    // burst of changes costs one save. Any thread.
    void changed(std::size_t board);

    // Ends the thread after the save in progress, then saves, on the calling
    // thread, every board whose last change is not saved yet (a save that
    // failed is tried once more). Returns how many boards' changes are lost;
    // later calls return the same.
    std::size_t stop();

private:
    using Clock = std::chrono::steady_clock;
    struct BoardState {
        std::uint64_t changes = 0;  // counted by changed()
        std::uint64_t saved = 0;    // the count that the last successful save had seen
        bool due = false;           // in due_
        bool failing = false;       // the last save failed
    };

    void run();
    // Saves the board as it is now; false when the save failed.
    bool save(std::size_t board, bool atStop);

    const std::vector<std::filesystem::path> files_;
    const Copy copy_;
    const std::chrono::milliseconds delay_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::vector<BoardState> boards_;
    std::deque<std::pair<Clock::time_point, std::size_t>> due_;  // in time order: the delay is the same for all
    bool stopping_ = false;
    std::optional<std::size_t> lost_;
    std::thread thread_;
};

}  // namespace boardsim

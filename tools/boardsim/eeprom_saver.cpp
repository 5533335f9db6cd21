/*
 * Collects change notices from any thread and writes the boards' EEPROMs from one background
 * thread. changed() counts the change and queues the board; run() waits for the front entry to
 * fall due and calls save(), which copies and writes without holding the mutex. stop() first joins
 * that thread, then saves what is still unsaved itself, so two saves never overlap.
 */
#include "boardsim/eeprom_saver.h"

#include <cstdio>
#include <memory>

#include "boardsim/eeprom_file.h"

namespace boardsim {

namespace {

void tell(const std::string& line) {
    const std::string text = "boardsim: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

EepromSaver::EepromSaver(std::vector<std::filesystem::path> files, Copy copy, std::chrono::milliseconds delay)
    : files_(std::move(files)), copy_(std::move(copy)), delay_(delay), boards_(files_.size()) {
    // Started in the body, once the members that run() uses are built.
    thread_ = std::thread([this] { run(); });
}

EepromSaver::~EepromSaver() { stop(); }

void EepromSaver::changed(std::size_t board) {
    std::lock_guard lock(mutex_);
    BoardState& state = boards_.at(board);
    ++state.changes;
    // With a delay of 100 ms, changes at 0 and 60 ms give one save at 100 ms. While stopping, the
    // count still grows, so stop() can see the change.
    if (state.due || stopping_) return;
    state.due = true;
    due_.emplace_back(Clock::now() + delay_, board);
    wake_.notify_one();
}

void EepromSaver::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // Any wake before the due time goes back to test stopping_ first.
        if (wake_.wait_until(lock, due_.front().first) == std::cv_status::no_timeout) continue;
        const std::size_t board = due_.front().second;
        due_.pop_front();
        // Cleared before the save, so that a change during it queues the board again.
        boards_[board].due = false;
        lock.unlock();
        save(board, false);
        lock.lock();
    }
}

bool EepromSaver::save(std::size_t board, bool atStop) {
    std::uint64_t changes = 0;
    {
        std::lock_guard lock(mutex_);
        changes = boards_[board].changes;  // read before the copy: a change after it is saved again later
    }
    auto content = std::make_unique<BoardModel::Eeprom>();
    copy_(board, *content);
    const std::optional<std::string> problem = writeEepromFile(files_[board], *content);

    std::lock_guard lock(mutex_);
    BoardState& state = boards_[board];
    const std::string name = "board " + std::to_string(board) + ": ";
    if (!problem) {
        // If 5 changes were counted before the copy and a sixth came during it, saved becomes 5
        // and the board still counts as unsaved.
        state.saved = std::max(state.saved, changes);
        if (state.failing) tell(name + "EEPROM saved again");
        state.failing = false;
        return true;
    }
    if (atStop)
        tell(name + "EEPROM changes lost: " + *problem);
    else if (!state.failing)
        tell(name + "cannot save the EEPROM (kept, and tried again after the next change and at stop): " + *problem);
    state.failing = true;
    return false;
}

std::size_t EepromSaver::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set by an earlier stop(); a second join of the thread would throw.
        if (lost_) return *lost_;
        stopping_ = true;
        wake_.notify_one();
    }
    thread_.join();
    std::size_t lost = 0;
    for (std::size_t board = 0; board < boards_.size(); ++board) {
        bool unsaved = false;
        {
            std::lock_guard lock(mutex_);
            unsaved = boards_[board].changes != boards_[board].saved;
        }
        if (unsaved && !save(board, true)) ++lost;
    }
    std::lock_guard lock(mutex_);
    lost_ = lost;
    return lost;
}

}  // namespace boardsim

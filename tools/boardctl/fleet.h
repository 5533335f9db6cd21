// Several boards driven at once: each on a link of its own, the work spread
// over a fixed number of threads (--jobs), since the library runs calls on
// different links in parallel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "board_list.h"

namespace boardctl {

// With no --jobs, every board at once up to this many.
inline constexpr unsigned defaultMostJobs = 64;

// Threads that take jobs in the order they were given. The destructor waits
// for every job given, also those still queued.
//
// A job that outlives its time (a board that stopped answering) may be let
// go on beside the pool: lendThread starts one more thread so that the
// other boards keep every thread they had, and returnThread, once that job
// has ended, lets one thread go again. With 64 jobs a silent board once left
// 63 for the healthy ones, and those near their deadline came in late.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The job must not throw.
    void submit(std::function<void()> job);
    void lendThread();
    void returnThread();

private:
    void work();
    void joinRetired();  // with the lock held

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t toRetire_ = 0;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> retired_;  // ended threads not yet joined
};

class Fleet {
public:
    // Board i takes link i. jobs is at least 1; more than boards is fewer.
    Fleet(std::vector<BoardTarget> targets, unsigned jobs);

    std::size_t size() const { return boards_.size(); }
    bool several() const { return boards_.size() > 1; }
    Board& board(std::size_t index) { return *boards_[index]; }
    const Board& board(std::size_t index) const { return *boards_[index]; }
    // True when some board has a name, which tables then show in a column.
    bool named() const { return named_; }

    // Runs work(i) for every board, at most jobs at once, and returns when
    // all have returned. work must not throw.
    void forEach(const std::function<void(std::size_t)>& work);

    // Gives work to the threads without waiting for it (see WorkerPool).
    void submit(std::function<void()> job) { pool().submit(std::move(job)); }
    // A job given by submit runs on past its time (see WorkerPool).
    void lendThread() { pool().lendThread(); }
    void returnThread() { pool().returnThread(); }

private:
    WorkerPool& pool();

    std::vector<std::unique_ptr<Board>> boards_;
    unsigned jobs_;
    bool named_ = false;
    std::unique_ptr<WorkerPool> pool_;  // started on first use, ended before the boards
};

// "127.0.0.1:40001 (rack-7)", or of several "3 boards: A, B and C"; the first
// ten and how many more of a long list.
std::string namesOfBoards(const Fleet& fleet);

// What one board's part of a command came to: its output, or what failed.
struct BoardOutcome {
    bool succeeded = false;
    std::string output;
    std::string failure;  // the message, without the board's name
    int cause = 0;        // errno's value for the failure
};

// The board's column of a table: its address, then its name when the fleet has names.
class BoardColumn {
public:
    explicit BoardColumn(const Fleet& fleet);
    std::string header() const;
    std::string cell(const Board& board) const;

private:
    std::size_t addressWidth_ = 0;
    std::size_t nameWidth_ = 0;
};

// "boardctl: 127.0.0.1:20001 (rack-7): read VCC: timed out (no reply within 3 s)" on
// standard error, after what standard output holds so far.
void reportFailure(const Board& board, const std::string& message);

}  // namespace boardctl

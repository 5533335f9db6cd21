/*
 * Runs work on many boards at once and words the output that tells them apart. Fleet owns the
 * boards and, from first need, a WorkerPool whose threads take jobs from one queue; forEach
 * submits a job per board and waits for them all. The pool's queue, thread list and retirement
 * count are shared under one mutex, and its size can change while it runs. BoardColumn and the
 * functions after it format board names for tables and messages.
 */
#include "fleet.h"

#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <latch>

#include "output.h"

namespace boardctl {

WorkerPool::WorkerPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

// Jobs still queued are run, not dropped. Threads that retired but were not yet joined are still
// in threads_, so the loop joins them too.
WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        toRetire_ = 0;  // every thread stays until the queue is empty
    }
    wake_.notify_all();
    // Retired threads leave the vector only under the lock, and none retires now.
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::lendThread() {
    const std::lock_guard lock(mutex_);
    joinRetired();
    // A pending retirement is cancelled in place of starting a thread: with four threads and one
    // due to go, four remain.
    if (toRetire_ > 0) {
        --toRetire_;  // a thread about to go stays instead
        return;
    }
    threads_.emplace_back([this] { work(); });
}

// Picks no particular thread: the next one to look for work leaves, and a running job is not
// interrupted.
void WorkerPool::returnThread() {
    {
        const std::lock_guard lock(mutex_);
        ++toRetire_;
    }
    wake_.notify_one();
}

// The caller holds mutex_. A thread lists its id as its last act under that lock, so join waits
// just for it to finish. An id is not reused before the join, so it finds the right thread.
void WorkerPool::joinRetired() {
    for (const std::thread::id id : retired_) {
        const auto found = std::find_if(threads_.begin(), threads_.end(),
                                        [id](const std::thread& thread) { return thread.get_id() == id; });
        if (found == threads_.end()) continue;
        found->join();
        threads_.erase(found);
    }
    retired_.clear();
}

void WorkerPool::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || toRetire_ > 0 || !jobs_.empty(); });
            // Comes before the queue, so a thread retires even while jobs wait.
            if (toRetire_ > 0) {
                --toRetire_;
                retired_.push_back(std::this_thread::get_id());
                return;
            }
            // With no job and no retirement, the wait can have ended only because of stopping_.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so a job may itself submit or lend a thread. It must not throw:
        // an exception leaving a thread ends the process.
        job();
    }
}

namespace {

// Besides a socket per board: standard streams, files, the metrics server.
constexpr rlim_t descriptorsBesideBoards = 64;

// A login's soft limit of 1024 open files would refuse the last boards of a
// thousand: raise it as far as the hard limit allows, when the boards need it.
void allowOpenFilesFor(std::size_t boards) {
    const rlim_t wanted = static_cast<rlim_t>(boards) + descriptorsBesideBoards;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    // For 1000 boards wanted is 1064; a hard limit of 4096 allows that, while one of 1024 caps it
    // at 1024.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// More threads than boards would idle, so 50 jobs for 8 boards become 8, and 0 becomes 1. The
// inner max keeps the clamp's bounds in order for an empty list.
Fleet::Fleet(std::vector<BoardTarget> targets, unsigned jobs)
    : jobs_(std::clamp(jobs, 1u, static_cast<unsigned>(std::max<std::size_t>(targets.size(), 1)))) {
    allowOpenFilesFor(targets.size());
    const bool oneOfSeveral = targets.size() > 1;
    boards_.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Must read the name before the next statement moves the target away. The index becomes
        // the board's link number.
        named_ = named_ || !targets[i].name.empty();
        boards_.push_back(std::make_unique<Board>(std::move(targets[i]), static_cast<std::uint16_t>(i), oneOfSeveral));
    }
}

// Creation takes no lock, so the first call must not race with another.
WorkerPool& Fleet::pool() {
    if (!pool_) pool_ = std::make_unique<WorkerPool>(jobs_);
    return *pool_;
}

void Fleet::forEach(const std::function<void(std::size_t)>& work) {
    if (boards_.size() == 1) return work(0);  // no thread for one board: it runs as it always did
    // The jobs hold work and done by reference, so this function must not return before the last
    // count_down.
    std::latch done(static_cast<std::ptrdiff_t>(boards_.size()));
    for (std::size_t i = 0; i < boards_.size(); ++i)
        pool().submit([&work, &done, i] {
            work(i);
            done.count_down();
        });
    done.wait();
}

// The header words set the least width. The name column stays out unless some board has a name.
BoardColumn::BoardColumn(const Fleet& fleet) {
    addressWidth_ = std::string_view("board").size();
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        const BoardTarget& target = fleet.board(i).target();
        addressWidth_ = std::max(addressWidth_, target.address.text().size());
        if (fleet.named()) nameWidth_ = std::max({nameWidth_, target.name.size(), std::string_view("name").size()});
    }
}

namespace {

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string BoardColumn::header() const {
    std::string text = padded("board", addressWidth_);
    if (nameWidth_ > 0) text += "  " + padded("name", nameWidth_);
    return text;
}

std::string BoardColumn::cell(const Board& board) const {
    std::string text = padded(board.target().address.text(), addressWidth_);
    if (nameWidth_ > 0) text += "  " + padded(board.target().name, nameWidth_);
    return text;
}

void reportFailure(const Board& board, const std::string& message) {
    // Flushed first so that earlier output appears ahead of the error when both go to one
    // terminal.
    std::cout.flush();
    std::cerr << "boardctl: " << board.target().label() << ": " << printable(message) << '\n';
}

std::string namesOfBoards(const Fleet& fleet) {
    constexpr std::size_t mostNamed = 10;
    if (!fleet.several()) return fleet.board(0).target().label();
    std::string names = std::to_string(fleet.size()) + " boards: ";
    const std::size_t named = std::min(fleet.size(), mostNamed);
    for (std::size_t i = 0; i < named; ++i) {
        // The last name gets " and " only if the list is complete: "3 boards: a, b and c". With 12
        // boards, ten are named and " and 2 more" ends it.
        if (i > 0) names += i + 1 == named && named == fleet.size() ? " and " : ", ";
        names += fleet.board(i).target().label();
    }
    if (named < fleet.size()) names += " and " + std::to_string(fleet.size() - named) + " more";
    return names;
}

}  // namespace boardctl

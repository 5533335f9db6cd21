/*
 * Builds the table of monitors once at start-up and reads a fleet's boards through it, each
 * board's job on a pool thread. A round starts a job per free board, waits on one condition
 * variable until they are done or the deadline passes, then turns every slot into a result, a late
 * one or a busy one. One mutex guards the reads, the counts and the last failures. It is held
 * while jobs are submitted and while results are collected, but not while a board is being talked
 * to. A reader must not go before its jobs, so its destructor waits for them.
 */
#include "monitors.h"

#include <boardlink.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "module_reading.h"
#include "register_map.h"

namespace boardctl {

namespace {

// The library's function for each monitor, in the map's order.
#define BOARDCTL_MONITOR_READER(name, function, unit, divisor, meaning) function,
constexpr MonitorReader readers[] = {BOARDLINK_MONITOR_MAP(BOARDCTL_MONITOR_READER)};
#undef BOARDCTL_MONITOR_READER

// Entry i of this array is paired with monitorMap[i] below and stored at readings[i], so the sizes
// must agree.
static_assert(std::size(readers) == std::tuple_size_v<Readings>, "nine monitors in the map");

std::array<Monitor, 9> monitorsOfTheMap() {
    std::array<Monitor, 9> table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const boardlink::MonitorFacts& facts = boardlink::monitorMap[i];
        const bool volts = facts.unit == boardlink::MonitorUnit::volts;
        std::string metric = std::string("boardlink_") + facts.name + (volts ? "_volts" : "_raw");
        // The lambda takes unsigned char because std::tolower is undefined for a negative char.
        std::transform(metric.begin(), metric.end(), metric.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const int number = static_cast<int>(facts.reg);
        table[i] = Monitor{facts.name,
                           number,
                           readers[i],
                           volts,
                           metric,
                           std::string(facts.meaning) + " (register " + std::to_string(number) + "), " +
                               (volts ? "in volts." : "raw as the board gives it.")};
    }
    return table;
}

}  // namespace

// Filled at run time, before main, since its entries hold strings. A static object in another
// source file must not use it in its own initialisation, as the order between files is not fixed.
const std::array<Monitor, 9> monitors = monitorsOfTheMap();

Readings readAll(Board& board, std::uint8_t bank) {
    Readings readings{};
    // One board.run call per monitor, so the text naming the read belongs to that monitor alone.
    // An exception leaves the loop at once and the values read so far are lost with it.
    for (std::size_t i = 0; i < monitors.size(); ++i)
        board.run(std::string("read ") + monitors[i].name,
                  [&](std::uint16_t link) { return monitors[i].read(link, bank, &readings[i]); });
    return readings;
}

// Both vectors get their size here and keep it, so board numbers stay valid indexes. A null entry
// in reads_ means that no read has been started on that board.
FleetReader::FleetReader(Fleet& fleet, std::uint8_t bank, bool withModule)
    : fleet_(fleet),
      bank_(bank),
      job_(withModule ? Job::readingsAndModule : Job::readings),
      reads_(fleet.size()),
      lastFailure_(fleet.size()) {}

FleetReader::~FleetReader() {
    std::unique_lock lock(mutex_);
    // Jobs use this object's members until their last line, including those whose round has long
    // given up on them. The wait has no deadline, so a slow board holds up the destructor.
    changed_.wait(lock, [this] { return underWay_ == 0; });
}

// Called with the lock held.
void FleetReader::start(std::size_t board, const std::shared_ptr<Read>& read, Job job) {
    // This replaces the board's earlier read, so a caller must know that it has ended, or two jobs
    // would share one link.
    reads_[board] = read;
    ++underWay_;
    // The job holds its own shared_ptr to the Read, which therefore outlives a round that stops
    // waiting. It must run on another thread: the caller holds mutex_, and the job takes it to
    // deliver its result.
    fleet_.submit([this, board, read, job] {
        BoardReading result;
        result.takenAt = std::chrono::system_clock::now();
        try {
            if (job == Job::connect) {
                fleet_.board(board).connect();  // no readings: only a failure is kept
            } else {
                // The readings count only once the module, if asked for, has been read too.
                Readings values = readAll(fleet_.board(board), bank_);
                if (job == Job::readingsAndModule) result.module = readModule(fleet_.board(board));
                result.readings = values;
            }
        } catch (const BoardFailure& error) {
            result.failure = error.what();
            result.cause = error.cause();
        } catch (const std::exception& error) {
            // Other exceptions carry no errno value, so EIO stands in for one.
            result.failure = error.what();
            result.cause = EIO;
        }
        result.doneAt = Clock::now();
        const std::lock_guard done(mutex_);
        // Copied before the move on the next line empties the result. A success stores an empty
        // string, which clears the board's older failure; a successful connect does so too.
        lastFailure_[board] = result.failure;
        read->result = std::move(result);
        read->done = true;
        // Both done and lent change under the lock, so a lend is matched by one return: either the
        // round sees done and lends nothing, or the job sees lent and gives the thread back here.
        if (read->lent) fleet_.returnThread();
        --underWay_;
        // Under the lock: once the count is 0, the destructor may end the reader.
        changed_.notify_all();
    });
}

BoardReading FleetReader::unfinished(std::size_t board, bool busy, double deadlineSeconds) const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", deadlineSeconds);
    BoardReading reading;
    if (busy) {
        reading.failure = "busy: the reads of an earlier round have not ended";
        reading.cause = EBUSY;
    } else {
        // With a deadline of 0.95 the text ends in "0.95 s", as %g drops trailing zeros.
        reading.failure = std::string("late: not all nine readings within the deadline of ") + seconds + " s";
        reading.cause = ETIMEDOUT;
    }
    reading.lastFailure = lastFailure_[board];
    if (!reading.lastFailure.empty()) reading.failure += " (the last that ended: " + reading.lastFailure + ")";
    return reading;
}

void FleetReader::connectAll(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Unlike round, this does not look for a read still under way, so call it before the first
    // round or when no board has one.
    for (std::size_t i = 0; i < reads_.size(); ++i) start(i, std::make_shared<Read>(), Job::connect);
    changed_.wait_until(lock, deadline, [this] {
        return std::all_of(reads_.begin(), reads_.end(), [](const auto& read) { return read->done; });
    });
    for (const auto& read : reads_)
        if (!read->done) {
            read->lent = true;
            fleet_.lendThread();
        }
}

BoardReading FleetReader::resultOf(std::size_t board, const std::shared_ptr<Read>& taken, double deadlineSeconds,
                                   std::chrono::system_clock::time_point roundStart) {
    // Three cases: a finished read gives its own result, an unfinished one is late, and a null
    // pointer means the board was busy and nothing was started.
    if (taken && taken->done) return taken->result;
    BoardReading reading = unfinished(board, !taken, deadlineSeconds);
    reading.takenAt = roundStart;
    reading.doneAt = Clock::now();
    // Only a late read is lent a thread here. A busy board's read belongs to the call that started
    // it, which does its own lending.
    if (taken) {
        taken->lent = true;
        fleet_.lendThread();
    }
    return reading;
}

std::vector<BoardReading> FleetReader::round(std::optional<Clock::time_point> deadline, double deadlineSeconds) {
    const auto roundStart = std::chrono::system_clock::now();
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Read>> taken(reads_.size());
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        // The slot in taken stays null, which resultOf later reports as busy.
        if (reads_[i] && !reads_[i]->done) continue;
        taken[i] = std::make_shared<Read>();
        start(i, taken[i], job_);
    }
    // Null slots are skipped, so a busy board does not hold up the round, even one with no
    // deadline.
    const auto allDone = [&taken] {
        for (const auto& read : taken)
            if (read && !read->done) return false;
        return true;
    };
    if (deadline)
        changed_.wait_until(lock, *deadline, allDone);
    else
        changed_.wait(lock, allDone);

    std::vector<BoardReading> readings(reads_.size());
    // The wait returns with the lock held, so no job can finish between two boards here and all
    // are judged at the same moment.
    for (std::size_t i = 0; i < reads_.size(); ++i) readings[i] = resultOf(i, taken[i], deadlineSeconds, roundStart);
    return readings;
}

BoardReading FleetReader::readOne(std::size_t board, bool withModule, std::optional<Clock::time_point> deadline,
                                  double deadlineSeconds) {
    const auto roundStart = std::chrono::system_clock::now();
    std::unique_lock lock(mutex_);
    std::shared_ptr<Read> taken;
    // The read shares reads_ with round, so either one finds the board busy while the other's read
    // is under way.
    if (!reads_[board] || reads_[board]->done) {
        taken = std::make_shared<Read>();
        start(board, taken, withModule ? Job::readingsAndModule : Job::readings);
        const auto done = [&taken] { return taken->done; };
        if (deadline)
            changed_.wait_until(lock, *deadline, done);
        else
            changed_.wait(lock, done);
    }
    return resultOf(board, taken, deadlineSeconds, roundStart);
}

void FleetReader::waitIdle(std::size_t board) {
    std::unique_lock lock(mutex_);
    // The entry is looked up again at each wake-up, so a read started in the meantime is waited
    // for too. Nothing stops a new one after the return; the caller must see to that.
    changed_.wait(lock, [&] { return !reads_[board] || reads_[board]->done; });
}

std::vector<BoardReading> readFleet(Fleet& fleet, std::uint8_t bank, bool withModule) {
    FleetReader reader(fleet, bank, withModule);
    return reader.round(std::nullopt);
}

std::string causeName(int cause) {
    // A glibc function that returns null for a number it does not know; 9999 then comes out as
    // "9999".
    if (const char* name = ::strerrorname_np(cause)) return name;
    return std::to_string(cause);
}

nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings) {
    // Made as objects so that a group with no entries would print as {} and not as null.
    nlohmann::json volts = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].volts)
            volts[monitors[i].name] = readings[i];
        else  // a 16-bit register value, whole
            raw[monitors[i].name] = static_cast<std::uint16_t>(readings[i]);
    }
    return {{"bank", bank}, {"volts", volts}, {"raw", raw}};
}

}  // namespace boardctl

/*
 * Builds a set of emulated boards from a configuration and serves them on one event-loop thread.
 * The constructor checks the configuration, creates each board, fills its EEPROM and opens its
 * port, all on the caller's thread, and starts the loop last. From then on accepted sockets become
 * connections on the loop, while other threads reach a board either through its mutex or by
 * posting an action that the loop runs. EEPROM changes made by such actions are reported to a
 * saver, which copies the contents under the board's mutex. Stopping runs in a fixed order: refuse
 * new actions, close everything on the loop, join the thread, then let the saver finish.
 */
#include "boardsim/simulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "boardsim/board_connection.h"
#include "boardsim/eeprom_file.h"
#include "boardsim/eeprom_saver.h"

namespace boardsim {
namespace {

constexpr auto eepromSaveDelay = std::chrono::milliseconds(200);
// Pause after a failed accept, so that an error that persists does not make the loop spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// Asio opens its sockets without close-on-exec; a child process must not
// inherit the boards' ports.
void setCloseOnExec(int fd) {
    // The flags are read first so that setting close-on-exec keeps the others. A failure is
    // ignored: the socket still works.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// With the default settings (idle 10 s, interval 2 s, 3 probes) the user timeout is (10 + 2 * 3) *
// 1000 = 16000 ms. Errors are ignored, so a connection is served even where an option cannot be
// set.
void setKeepAlive(int fd, const SimulatorConfig::KeepAlive& keepAlive) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idleSeconds, sizeof keepAlive.idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds, sizeof keepAlive.intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof keepAlive.probes);
    // Unacknowledged replies count too: a client gone while a reply was on
    // its way is given up after about the same time, not after the system's
    // 15 minutes of retransmissions.
    const unsigned giveUpMs =
        static_cast<unsigned>(keepAlive.idleSeconds + keepAlive.intervalSeconds * keepAlive.probes) * 1000u;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &giveUpMs, sizeof giveUpMs);
}

// Gives boards that share a seed different sequences: the multiplier is odd, so no two board
// numbers give the same product modulo 2^64. The + 1 keeps board 0 from using the plain seed; with
// seed 1 it gets 0xD1B54A32D192ED02.
std::uint64_t boardSeed(std::uint64_t seed, std::size_t board) { return seed ^ ((board + 1) * 0xD1B54A32D192ED03ULL); }

}  // namespace

// The state behind Simulator. boards_ is filled by the constructor and not resized afterwards, so
// threads may index it without a lock; what changes inside a board (model, faults, counters) is
// guarded by that board's mutex. Where stopMutex_ and postMutex_ are both needed, stopMutex_ is
// taken first.
class Simulator::Server {
public:
    // Throws before loop_ is started if a setting or a port is bad, so a failed construction
    // leaves no loop thread to join; ports already opened close as boards_ is destroyed.
    explicit Server(SimulatorConfig config) {
        // Comes before any socket is opened, since each board takes a descriptor for its port and
        // one more for each connection.
        raiseOpenFileLimit();
        if (config.boards == 0) throw StartError("there must be at least one board");
        boost::system::error_code error;
        address_ = asio::ip::make_address_v4(config.listenAddress, error);
        if (error) throw StartError("listen address '" + config.listenAddress + "' is not an IPv4 address");
        addressText_ = address_.to_string();
        // The sum is computed in size_t, so it does not wrap at 16 bits: from port 65530, 6 boards
        // end at 65535 and pass, 7 would need 65536 and are refused. This also keeps the narrowing
        // cast of the port below exact.
        if (config.firstPort != 0 && config.firstPort + config.boards - 1 > 65535)
            throw StartError("boards from port " + std::to_string(config.firstPort) +
                             " on would need ports above 65535");
        shared_.trace = std::move(config.trace);
        shared_.outputCap = config.outputCap;
        keepAlive_ = config.keepAlive;

        if (config.eepromDir) {
            checkEepromFolder(*config.eepromDir);
            tidyEepromFolder(*config.eepromDir, config.boards);
        }
        std::vector<I2cDeviceSetup> commonDevices;
        for (const std::uint8_t address : config.i2cDevices) commonDevices.push_back({address, {}});
        std::vector<std::filesystem::path> eepromFiles;
        boards_.reserve(config.boards);
        for (std::size_t i = 0; i < config.boards; ++i) {
            const BoardSetup setup = i < config.setups.size() ? config.setups[i] : BoardSetup{};
            // A setup's device list replaces the common one even when it is empty, which gives a
            // board without those devices.
            auto board = std::make_unique<ServedBoard>(io_, i, boardSeed(setup.seed.value_or(config.seed), i),
                                                       setup.i2cDevices ? *setup.i2cDevices : commonDevices);
            if (setup.module) board->model.fitModule(forBoard(*setup.module, i));
            if (i < config.faults.size()) board->faults = config.faults[i];
            if (i < config.settings.size()) board->model.setSettings(config.settings[i]);
            bool loaded = false;
            if (config.eepromDir) {
                // Added for each board whether or not its file loads, so that entry i is board i's
                // when the saver is told an index.
                eepromFiles.push_back(eepromFilePath(*config.eepromDir, i));
                loaded = loadEeprom(*board, eepromFiles.back());
            }
            // What the file kept wins over the image; the image is used when there is no folder or
            // the file gave nothing.
            if (!loaded && setup.eepromImage) {
                board->model.writeEeprom(0, *setup.eepromImage);
                board->model.takeEepromChange();  // what the board starts with is not a change to save
            }
            // Port 0 asks the system for a free port; listen() then records the one it got.
            const auto port = static_cast<std::uint16_t>(config.firstPort == 0 ? 0 : config.firstPort + i);
            listen(*board, port);
            boards_.push_back(std::move(board));
        }
        if (config.eepromDir) {
            // Created once all boards exist, because its callback looks them up by index. The
            // callback locks the board so that the copy is not torn by a change made on the loop.
            saver_ = std::make_unique<EepromSaver>(
                std::move(eepromFiles),
                [this](std::size_t index, BoardModel::Eeprom& into) {
                    std::lock_guard lock(boards_[index]->mutex);
                    into = boards_[index]->model.eeprom();
                },
                eepromSaveDelay);
            shared_.saver = saver_.get();
        }
        // Queued before the loop starts, as run() returns at once when it has no work. Clients
        // that connected since listen() wait in the backlog until then.
        for (auto& board : boards_) accept(*board);
        loop_ = std::thread([this] { io_.run(); });
    }

    ~Server() { stop(); }

    // A second caller waits on stopMutex_ until the first has finished, then finds loop_ no longer
    // joinable and returns.
    void stop() {
        std::lock_guard lock(stopMutex_);
        if (!loop_.joinable()) return;
        {
            // Actions posted before this run before closeEverything, so
            // every withBoard that got through returns.
            std::lock_guard postLock(postMutex_);
            stopBegun_ = true;
        }
        asio::post(io_, [this] { closeEverything(); });
        loop_.join();
        // Runs after the join, when no handler can report another change, so the last save covers
        // everything the loop did.
        if (saver_) lostEepromChanges_ = saver_->stop();
    }

    std::size_t lostEepromChanges() const {
        // Waits for a stop() in progress, so the count read is the final one.
        std::lock_guard lock(stopMutex_);
        return lostEepromChanges_;
    }

    // The reference stays valid for the server's lifetime: boards are held by pointer and not
    // removed before destruction.
    ServedBoard& board(std::size_t index) {
        if (index >= boards_.size())
            throw std::out_of_range("boardsim: board " + std::to_string(index) + " does not exist");
        return *boards_[index];
    }

    std::size_t boardCount() const { return boards_.size(); }
    const std::string& listenAddress() const { return addressText_; }

    // On the loop's own thread, posting and then waiting would block the very thread that has to
    // run the action, hence the direct call. From another thread the action is posted and the
    // caller waits on a future.
    void withBoard(ServedBoard& board, const std::function<void(BoardAccess&)>& action) {
        // The control endpoint serves on this loop: its requests run here at once.
        if (io_.get_executor().running_in_this_thread()) return runOnLoop(board, action);
        std::promise<void> done;
        auto finished = done.get_future();
        {
            // Checking stopBegun_ and posting under one lock leaves two outcomes: the action is
            // queued ahead of closeEverything, or the caller gets the exception. Without it an
            // action could be queued after the loop's last work and its caller would wait forever.
            std::lock_guard lock(postMutex_);
            if (stopBegun_) throw std::runtime_error("boardsim is stopping");
            // Capturing by reference works because the caller stays in finished.get() until the
            // action has run.
            asio::post(io_, [&] {
                try {
                    runOnLoop(board, action);
                    done.set_value();
                } catch (...) {
                    // Hands the exception to the waiting caller; let out of the handler, it would
                    // leave io_.run() and end the process.
                    done.set_exception(std::current_exception());
                }
            });
        }
        finished.get();
    }

    asio::io_context& eventLoop() { return io_; }

    void atStop(std::function<void()> action) {
        std::lock_guard lock(postMutex_);
        atStop_.push_back(std::move(action));
    }

private:
    void runOnLoop(ServedBoard& board, const std::function<void(BoardAccess&)>& action) {
        bool eepromChanged = false;
        {
            std::lock_guard boardLock(board.mutex);
            // The live count is kept in an atomic outside the counters, so the action is given a
            // fresh copy of it.
            board.counters.queuedBytes = board.queuedBytes.load(std::memory_order_relaxed);
            BoardAccess access{board.model, board.faults, board.counters};
            action(access);
            eepromChanged = board.model.takeEepromChange();
        }
        // Reported after the board's mutex is released, because the saver's copy callback locks
        // that same mutex.
        if (eepromChanged && shared_.saver) shared_.saver->changed(board.index);
    }

    // A save cut short by a kill leaves its temporary file, which no later
    // save would use (200 kills during saves left one behind).
    static void tidyEepromFolder(const std::filesystem::path& dir, std::size_t boards) {
        // Problems found while tidying are printed but do not prevent the start.
        std::vector<std::string> problems;
        std::string text;
        for (const auto& file : removeLeftoverSaves(dir, boards, problems))
            text += "boardsim: removed " + file.string() + ", left by a save that did not finish\n";
        for (const std::string& problem : problems) text += "boardsim: " + problem + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    // True when the board's file held an EEPROM.
    static bool loadEeprom(ServedBoard& board, const std::filesystem::path& file) {
        auto content = std::make_unique<BoardModel::Eeprom>();
        // On false the model is left untouched, so the caller can fall back to the setup's image.
        if (!readEepromFile(file, *content)) return false;
        board.model.loadEeprom(*content);
        return true;
    }

    void listen(ServedBoard& board, std::uint16_t port) {
        const tcp::endpoint endpoint(address_, port);
        const std::string where =
            address_.to_string() + ":" + std::to_string(port) + " (board " + std::to_string(board.index) + ")";
        boost::system::error_code error;
        board.acceptor.open(endpoint.protocol(), error);
        if (error) throw StartError("cannot open a socket for " + where + ": " + error.message());
        setCloseOnExec(board.acceptor.native_handle());
        // Lets a restarted simulator bind a port whose old connections are still in TIME_WAIT.
        // From here each step runs only if the one before succeeded, so error holds the first
        // failure.
        board.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) board.acceptor.bind(endpoint, error);
        if (!error) board.acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error == asio::error::address_in_use)
            throw StartError("port " + std::to_string(port) + " on " + address_.to_string() +
                             " is already in use (board " + std::to_string(board.index) + ")");
        if (error) throw StartError("cannot listen on " + where + ": " + error.message());
        // Read back from the socket, since the requested port may have been 0.
        board.port = board.acceptor.local_endpoint().port();
    }

    // Keeps one accept pending per board: the handler starts the next one itself, or leaves that
    // to retryAccept after an error.
    void accept(ServedBoard& board) {
        board.acceptor.async_accept([this, &board](boost::system::error_code error, tcp::socket socket) {
            // Closing the acceptor aborts a pending accept, but one that had already completed
            // arrives without an error; stopping_ catches that one, and its socket closes as the
            // handler returns.
            if (error == asio::error::operation_aborted || stopping_) return;
            if (error) return retryAccept(board, error);
            setCloseOnExec(socket.native_handle());
            boost::system::error_code ignored;
            // Sends small replies at once instead of holding them back to be merged with later
            // ones.
            socket.set_option(tcp::no_delay(true), ignored);
            if (keepAlive_.on) setKeepAlive(socket.native_handle(), keepAlive_);
            std::optional<std::uint32_t> closeAfterFrames;
            {
                // setFaults may write the faults from another thread while this runs on the loop.
                std::lock_guard lock(board.mutex);
                ++board.counters.connectionsAccepted;
                closeAfterFrames = board.faults.closeAfterFrames;
            }
            std::make_shared<BoardConnection>(shared_, board, std::move(socket))->start(closeAfterFrames);
            accept(board);
        });
    }

    // Out of descriptors, say: the connection waits in the backlog until some close.
    void retryAccept(ServedBoard& board, boost::system::error_code error) {
        if (shared_.trace) shared_.trace("board " + std::to_string(board.index) + " cannot accept: " + error.message());
        board.acceptRetry.expires_after(acceptRetryDelay);
        board.acceptRetry.async_wait([this, &board](boost::system::error_code waitError) {
            // A cancelled wait reports an error. If the timer had already expired when it was
            // cancelled, there is none, and stopping_ keeps the closed acceptor from being used
            // again.
            if (!waitError && !stopping_) accept(board);
        });
    }

    // Runs on the loop, so no accept or retry handler runs at the same time.
    void closeEverything() {
        stopping_ = true;
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard lock(postMutex_);
            // Taken out under the lock but run without it, so that a slow action does not hold up
            // threads in withBoard or atStop.
            actions.swap(atStop_);
        }
        for (const auto& action : actions) action();
        for (auto& board : boards_) {
            boost::system::error_code ignored;
            board->acceptor.close(ignored);
            board->acceptRetry.cancel();
        }
        // Iterates over a copy, so the loop stays valid even if closing a connection alters the
        // shared list. Entries whose connection is already gone are skipped.
        auto connections = shared_.connections;
        for (auto& [id, weak] : connections)
            if (auto connection = weak.lock()) connection->close("boardsim is stopping");
    }

    // Declared first and so destroyed after boards_, whose acceptors and timers are built on it.
    asio::io_context io_;
    asio::ip::address_v4 address_;
    std::string addressText_;
    ConnectionsShared shared_;
    SimulatorConfig::KeepAlive keepAlive_;
    std::vector<std::unique_ptr<ServedBoard>> boards_;
    // Declared after boards_ and so destroyed before it, as its callback reads the boards.
    // shared_.saver is a plain pointer to it, null without an EEPROM folder.
    std::unique_ptr<EepromSaver> saver_;
    // Read and written only on the loop's thread, so it needs no lock, unlike stopBegun_, which
    // callers' threads read.
    bool stopping_ = false;
    // Held for the whole of stop(); also guards lostEepromChanges_.
    mutable std::mutex stopMutex_;
    std::mutex postMutex_;  // guards stopBegun_ and atStop_
    bool stopBegun_ = false;
    std::vector<std::function<void()>> atStop_;
    std::size_t lostEepromChanges_ = 0;
    std::thread loop_;
};

Simulator::Simulator(SimulatorConfig config) : server_(std::make_unique<Server>(std::move(config))) {}

// Defined here, where Server is a complete type, as unique_ptr needs that to delete it.
Simulator::~Simulator() = default;

std::size_t Simulator::boardCount() const { return server_->boardCount(); }

const std::string& Simulator::listenAddress() const { return server_->listenAddress(); }

// Needs no lock: the port is set during construction and does not change afterwards.
std::uint16_t Simulator::port(std::size_t board) const { return server_->board(board).port; }

void Simulator::setFaults(std::size_t board, const Faults& faults) {
    ServedBoard& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    target.faults = faults;
}

void Simulator::setSettings(std::size_t board, const ModelSettings& settings) {
    ServedBoard& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    target.model.setSettings(settings);
}

// Changes one field of a board's settings under its lock.
template <typename Field>
void changeSetting(ServedBoard& target, Field ModelSettings::*field, Field value) {
    // One lock spans the read and the write, so two threads changing different fields do not undo
    // each other's change.
    std::lock_guard lock(target.mutex);
    ModelSettings settings = target.model.settings();
    settings.*field = value;
    target.model.setSettings(settings);
}

void Simulator::setLoadMilliamps(std::size_t board, std::uint16_t milliamps) {
    changeSetting(server_->board(board), &ModelSettings::loadMilliamps, milliamps);
}

void Simulator::setTemperature(std::size_t board, std::uint16_t degreesCelsius) {
    changeSetting(server_->board(board), &ModelSettings::temperature, degreesCelsius);
}

BoardCounters Simulator::counters(std::size_t board) const {
    ServedBoard& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    BoardCounters counters = target.counters;
    // Replaces the stored value, which is refreshed only when an action runs. Relaxed order is
    // enough for a single number that orders no other data.
    counters.queuedBytes = target.queuedBytes.load(std::memory_order_relaxed);
    return counters;
}

void Simulator::withBoard(std::size_t board, const std::function<void(BoardAccess&)>& action) {
    server_->withBoard(server_->board(board), action);
}

boost::asio::io_context& Simulator::eventLoop() { return server_->eventLoop(); }

void Simulator::atStop(std::function<void()> action) { server_->atStop(std::move(action)); }

void Simulator::stop() { server_->stop(); }

std::size_t Simulator::lostEepromChanges() const { return server_->lostEepromChanges(); }

void raiseOpenFileLimit() {
    rlimit limit{};
    // Nothing is done when the limit cannot be read or the soft limit is already at the hard one.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // With an unlimited hard limit, 1 << 20 = 1048576 descriptors are asked for instead. The
    // result is not checked: if the system refuses, the old limit stays.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace boardsim

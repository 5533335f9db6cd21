#include "boardsim/simulator.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "boardsim/eeprom_file.h"
#include "boardsim/eeprom_saver.h"
#include "boardsim/frame_text.h"

namespace boardsim {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto eepromSaveDelay = std::chrono::milliseconds(200);
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::uint8_t oversizeFiller = 0x55;
constexpr std::size_t readChunkSize = 4096;
// Replies join up to this size; more would only copy more on every growth.
constexpr std::size_t maxJoinedPiece = 64 * 1024;
// What the allocator adds to every block it hands out, about.
constexpr std::size_t pieceAllocationOverhead = 16;

// Asio opens its sockets without close-on-exec; a child process must not
// inherit the boards' ports.
void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::uint64_t boardSeed(std::uint64_t seed, std::size_t board) { return seed ^ ((board + 1) * 0xD1B54A32D192ED03ULL); }

struct Board {
    Board(asio::io_context& io, std::size_t number, std::uint64_t seed, std::span<const std::uint8_t> i2cDevices)
        : index(number), model(seed, i2cDevices), acceptor(io), acceptRetry(io) {}

    const std::size_t index;
    std::uint16_t port = 0;

    std::mutex mutex;  // guards model, faults and counters
    BoardModel model;
    Faults faults;
    BoardCounters counters;
    std::atomic<std::size_t> queuedBytes{0};  // what the board's connections hold for unsent replies

    // Used on the event loop only (and after it has ended, by stop()).
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
};

class Session;

// What every connection of the simulator shares; event loop only.
struct Shared {
    std::function<void(std::string_view)> trace;
    std::size_t outputCap = 0;
    EepromSaver* saver = nullptr;  // with an EEPROM folder only
    std::uint64_t nextSessionId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
};

// One client connection to one board.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Shared& shared, Board& board, tcp::socket socket)
        : shared_(shared),
          board_(board),
          socket_(std::move(socket)),
          pause_(socket_.get_executor()),
          id_(shared.nextSessionId++) {}

    void start(std::optional<std::uint32_t> closeAfterFrames) {
        shared_.sessions.emplace(id_, weak_from_this());
        trace("connected");
        if (closeAfterFrames == 0u) {
            close("closed at once (close after 0 frames)");
            return;
        }
        readMore();
    }

    void close(std::string_view why) {
        if (closed_) return;
        closed_ = true;
        finished_ = true;
        trace("closed: " + std::string(why));
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        pause_.cancel();
        dropPieces(inFlight_);  // those being written are dropped when the write ends
        shared_.sessions.erase(id_);
    }

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        Clock::time_point notBefore;
        Clock::duration pauseBefore;
        bool closeAfter = false;
    };

    // The replies to every frame of a read go out together, in one write once
    // they are due: a client that pipelines its frames gets its replies as
    // fast as it sends, instead of one write per reply falling behind.
    void readMore() {
        socket_.async_read_some(asio::buffer(input_),
                                [self = shared_from_this()](std::error_code error, std::size_t n) {
                                    if (self->closed_) return;
                                    if (error == asio::error::eof)
                                        return self->closeWhenSent("the client closed the connection");
                                    if (error) return self->close(error.message());
                                    self->assembler_.feed(std::span(self->input_.data(), n),
                                                          [&self](const CommandFrame& frame) { self->onFrame(frame); });
                                    self->sendNext();
                                    if (!self->finished_) self->readMore();
                                });
    }

    void onFrame(const CommandFrame& frame) {
        if (finished_) return;
        const Clock::time_point receivedAt = Clock::now();
        ++frames_;
        Faults faults;
        std::vector<std::uint8_t> reply;
        FrameKind kind = FrameKind::unknown;
        bool eepromChanged = false;
        std::uint64_t unknownSoFar = 0;
        {
            std::lock_guard lock(board_.mutex);
            faults = board_.faults;
            ++board_.counters.framesReceived;
            if (!faults.stopAnswering) {
                kind = board_.model.answer(frame, reply);
                if (kind == FrameKind::unknown) unknownSoFar = ++board_.counters.unknownFrames;
                eepromChanged = board_.model.takeEepromChange();
            }
        }
        if (shared_.trace) traceFrame(frame, kind, unknownSoFar, faults.stopAnswering);
        if (eepromChanged && shared_.saver) shared_.saver->changed(board_.index);

        const bool lastFrame = faults.closeAfterFrames && frames_ >= *faults.closeAfterFrames;
        if (lastFrame) finished_ = true;
        if (!faults.stopAnswering) {
            if (faults.oversizeReply > reply.size())
                reply.resize(std::min(faults.oversizeReply, maxOversizeReply), oversizeFiller);
            if (shared_.trace) traceReply(reply, faults);
            queueReply(std::move(reply), faults, receivedAt);
        }
        if (lastFrame) closeWhenSent("closed after frame " + std::to_string(frames_));
    }

    // Replies wait in pieces; a reply that may go out with the one before it
    // joins that one's piece, so that a client which never reads costs
    // boardsim the bytes of its replies, not a heap block and a deque entry
    // each (1-byte replies once cost 85 bytes apiece).
    void queueReply(std::vector<std::uint8_t> reply, const Faults& faults, Clock::time_point receivedAt) {
        if (closed_ || reply.empty()) return;
        const Clock::time_point due = receivedAt + faults.replyDelay;
        const std::size_t pieces = std::clamp<std::size_t>(faults.replyPieces, 1, reply.size());
        const std::size_t base = reply.size() / pieces;
        const std::size_t longer = reply.size() % pieces;
        auto from = reply.begin();
        for (std::size_t i = 0; i < pieces; ++i) {
            const auto size = static_cast<std::ptrdiff_t>(base + (i < longer ? 1 : 0));
            addPiece(std::span(&*from, static_cast<std::size_t>(size)), due,
                     i == 0 ? Clock::duration::zero() : faults.piecePause, receivedAt);
            from += size;
        }
        if (held_ > shared_.outputCap) {
            {
                std::lock_guard lock(board_.mutex);
                ++board_.counters.connectionsDropped;
            }
            close("dropped: more than " + std::to_string(shared_.outputCap) + " bytes of replies left unread");
        }
    }

    void addPiece(std::span<const std::uint8_t> bytes, Clock::time_point notBefore, Clock::duration pauseBefore,
                  Clock::time_point now) {
        // A piece may join the last one when it would go out right after it
        // anyway: no pause of its own, and due no later than that one, or now.
        const bool joins = output_.size() > inFlight_ && pauseBefore == Clock::duration::zero() &&
                           !output_.back().closeAfter && output_.back().bytes.size() + bytes.size() <= maxJoinedPiece &&
                           notBefore <= std::max(output_.back().notBefore, now);
        if (joins) {
            std::vector<std::uint8_t>& joined = output_.back().bytes;
            const std::size_t capacityBefore = joined.capacity();
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            hold(joined.capacity() - capacityBefore);
            return;
        }
        output_.push_back({{bytes.begin(), bytes.end()}, notBefore, pauseBefore});
        hold(costOf(output_.back()));
    }

    // The memory that a waiting piece holds: its bytes and its bookkeeping.
    static std::size_t costOf(const Piece& piece) {
        return sizeof(Piece) + pieceAllocationOverhead + piece.bytes.capacity();
    }

    void hold(std::size_t bytes) {
        held_ += bytes;
        board_.queuedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }

    void release(std::size_t bytes) {
        held_ -= bytes;
        board_.queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
    }

    // Drops the pieces from `first` on.
    void dropPieces(std::size_t first) {
        while (output_.size() > first) {
            release(costOf(output_.back()));
            output_.pop_back();
        }
    }

    // Closes once every queued reply has gone out.
    void closeWhenSent(std::string_view why) {
        finished_ = true;
        if (output_.empty()) return close(why);
        closeReason_ = why;
        output_.back().closeAfter = true;
        sendNext();
    }

    void sendNext() {
        if (sending_ || closed_ || output_.empty()) return;
        sending_ = true;
        const Piece& next = output_.front();
        const Clock::time_point due = std::max(next.notBefore, lastSent_ + next.pauseBefore);
        if (due <= Clock::now()) return writeDue();
        pause_.expires_at(due);
        pause_.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error && !self->closed_) self->writeDue();
        });
    }

    // Writes the front piece and every piece after it that is due by now, in one write.
    void writeDue() {
        const Clock::time_point now = Clock::now();
        gather_.clear();
        inFlight_ = 0;
        for (const Piece& piece : output_) {
            if (inFlight_ > 0 && (piece.pauseBefore > Clock::duration::zero() || piece.notBefore > now)) break;
            gather_.push_back(asio::buffer(piece.bytes));
            ++inFlight_;
            if (piece.closeAfter) break;
        }
        asio::async_write(socket_, gather_, [self = shared_from_this()](std::error_code error, std::size_t) {
            self->sending_ = false;
            const bool closeAfter = self->output_[self->inFlight_ - 1].closeAfter;
            for (; self->inFlight_ > 0; --self->inFlight_) {
                self->release(costOf(self->output_.front()));
                self->output_.pop_front();
            }
            if (self->closed_) return;
            if (error) return self->close("sending failed: " + error.message());
            self->lastSent_ = Clock::now();
            if (closeAfter) return self->close(self->closeReason_);
            self->sendNext();
        });
    }

    void trace(const std::string& event) {
        if (shared_.trace)
            shared_.trace("board " + std::to_string(board_.index) + " conn " + std::to_string(id_) + " " + event);
    }

    void traceFrame(const CommandFrame& frame, FrameKind kind, std::uint64_t unknownSoFar, bool dropped) {
        std::string line = "<- " + describeFrame(frame);
        if (kind == FrameKind::unknown && !dropped)
            line += " (not understood; " + std::to_string(unknownSoFar) + " so far)";
        if (dropped) line += " (dropped: not answering)";
        trace(line);
    }

    void traceReply(const std::vector<std::uint8_t>& reply, const Faults& faults) {
        std::string line = "-> " + describeReply(reply);
        if (faults.replyDelay.count() > 0) line += " after " + std::to_string(faults.replyDelay.count()) + " ms";
        if (faults.replyPieces > 1)
            line += " in " + std::to_string(std::min(faults.replyPieces, reply.size())) + " pieces " +
                    std::to_string(faults.piecePause.count()) + " ms apart";
        trace(line);
    }

    Shared& shared_;
    Board& board_;
    tcp::socket socket_;
    asio::steady_timer pause_;
    const std::uint64_t id_;
    std::array<std::uint8_t, readChunkSize> input_{};
    FrameAssembler assembler_;
    std::uint32_t frames_ = 0;
    std::deque<Piece> output_;
    std::size_t inFlight_ = 0;  // pieces at the front of output_ that are being written
    std::vector<asio::const_buffer> gather_;
    std::size_t held_ = 0;  // costOf every piece in output_
    Clock::time_point lastSent_{};
    std::string closeReason_;
    bool sending_ = false;
    bool finished_ = false;  // no more frames are taken
    bool closed_ = false;
};

}  // namespace

class Simulator::Server {
public:
    explicit Server(SimulatorConfig config) {
        raiseOpenFileLimit();
        if (config.boards == 0) throw StartError("there must be at least one board");
        std::error_code error;
        address_ = asio::ip::make_address_v4(config.listenAddress, error);
        if (error) throw StartError("listen address '" + config.listenAddress + "' is not an IPv4 address");
        addressText_ = address_.to_string();
        if (config.firstPort != 0 && config.firstPort + config.boards - 1 > 65535)
            throw StartError("boards from port " + std::to_string(config.firstPort) +
                             " on would need ports above 65535");
        shared_.trace = std::move(config.trace);
        shared_.outputCap = config.outputCap;

        if (config.eepromDir) checkEepromFolder(*config.eepromDir);
        std::vector<std::filesystem::path> eepromFiles;
        boards_.reserve(config.boards);
        for (std::size_t i = 0; i < config.boards; ++i) {
            auto board = std::make_unique<Board>(io_, i, boardSeed(config.seed, i), config.i2cDevices);
            if (i < config.faults.size()) board->faults = config.faults[i];
            if (i < config.settings.size()) board->model.setSettings(config.settings[i]);
            if (config.eepromDir) {
                eepromFiles.push_back(eepromFilePath(*config.eepromDir, i));
                loadEeprom(*board, eepromFiles.back());
            }
            const auto port = static_cast<std::uint16_t>(config.firstPort == 0 ? 0 : config.firstPort + i);
            listen(*board, port);
            boards_.push_back(std::move(board));
        }
        if (config.eepromDir) {
            saver_ = std::make_unique<EepromSaver>(
                std::move(eepromFiles),
                [this](std::size_t index, BoardModel::Eeprom& into) {
                    std::lock_guard lock(boards_[index]->mutex);
                    into = boards_[index]->model.eeprom();
                },
                eepromSaveDelay);
            shared_.saver = saver_.get();
        }
        for (auto& board : boards_) accept(*board);
        loop_ = std::thread([this] { io_.run(); });
    }

    ~Server() { stop(); }

    void stop() {
        std::lock_guard lock(stopMutex_);
        if (!loop_.joinable()) return;
        asio::post(io_, [this] { closeEverything(); });
        loop_.join();
        if (saver_) lostEepromChanges_ = saver_->stop();
    }

    std::size_t lostEepromChanges() const {
        std::lock_guard lock(stopMutex_);
        return lostEepromChanges_;
    }

    Board& board(std::size_t index) {
        if (index >= boards_.size())
            throw std::out_of_range("boardsim: board " + std::to_string(index) + " does not exist");
        return *boards_[index];
    }

    std::size_t boardCount() const { return boards_.size(); }
    const std::string& listenAddress() const { return addressText_; }

private:
    static void loadEeprom(Board& board, const std::filesystem::path& file) {
        auto content = std::make_unique<BoardModel::Eeprom>();
        if (readEepromFile(file, *content)) board.model.loadEeprom(*content);
    }

    void listen(Board& board, std::uint16_t port) {
        const tcp::endpoint endpoint(address_, port);
        const std::string where =
            address_.to_string() + ":" + std::to_string(port) + " (board " + std::to_string(board.index) + ")";
        std::error_code error;
        board.acceptor.open(endpoint.protocol(), error);
        if (error) throw StartError("cannot open a socket for " + where + ": " + error.message());
        setCloseOnExec(board.acceptor.native_handle());
        board.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) board.acceptor.bind(endpoint, error);
        if (!error) board.acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error == asio::error::address_in_use)
            throw StartError("port " + std::to_string(port) + " on " + address_.to_string() +
                             " is already in use (board " + std::to_string(board.index) + ")");
        if (error) throw StartError("cannot listen on " + where + ": " + error.message());
        board.port = board.acceptor.local_endpoint().port();
    }

    void accept(Board& board) {
        board.acceptor.async_accept([this, &board](std::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || stopping_) return;
            if (error) return retryAccept(board, error);
            setCloseOnExec(socket.native_handle());
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::optional<std::uint32_t> closeAfterFrames;
            {
                std::lock_guard lock(board.mutex);
                ++board.counters.connectionsAccepted;
                closeAfterFrames = board.faults.closeAfterFrames;
            }
            std::make_shared<Session>(shared_, board, std::move(socket))->start(closeAfterFrames);
            accept(board);
        });
    }

    // Out of descriptors, say: the connection waits in the backlog until some close.
    void retryAccept(Board& board, std::error_code error) {
        if (shared_.trace) shared_.trace("board " + std::to_string(board.index) + " cannot accept: " + error.message());
        board.acceptRetry.expires_after(acceptRetryDelay);
        board.acceptRetry.async_wait([this, &board](std::error_code waitError) {
            if (!waitError && !stopping_) accept(board);
        });
    }

    void closeEverything() {
        stopping_ = true;
        for (auto& board : boards_) {
            std::error_code ignored;
            board->acceptor.close(ignored);
            board->acceptRetry.cancel();
        }
        auto sessions = shared_.sessions;
        for (auto& [id, weak] : sessions)
            if (auto session = weak.lock()) session->close("boardsim is stopping");
    }

    asio::io_context io_;
    asio::ip::address_v4 address_;
    std::string addressText_;
    Shared shared_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::unique_ptr<EepromSaver> saver_;
    bool stopping_ = false;
    mutable std::mutex stopMutex_;
    std::size_t lostEepromChanges_ = 0;
    std::thread loop_;
};

Simulator::Simulator(SimulatorConfig config) : server_(std::make_unique<Server>(std::move(config))) {}

Simulator::~Simulator() = default;

std::size_t Simulator::boardCount() const { return server_->boardCount(); }

const std::string& Simulator::listenAddress() const { return server_->listenAddress(); }

std::uint16_t Simulator::port(std::size_t board) const { return server_->board(board).port; }

void Simulator::setFaults(std::size_t board, const Faults& faults) {
    Board& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    target.faults = faults;
}

void Simulator::setSettings(std::size_t board, const ModelSettings& settings) {
    Board& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    target.model.setSettings(settings);
}

// Changes one field of a board's settings under its lock.
template <typename Field>
void changeSetting(Board& target, Field ModelSettings::*field, Field value) {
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
    Board& target = server_->board(board);
    std::lock_guard lock(target.mutex);
    BoardCounters counters = target.counters;
    counters.queuedBytes = target.queuedBytes.load(std::memory_order_relaxed);
    return counters;
}

void Simulator::stop() { server_->stop(); }

std::size_t Simulator::lostEepromChanges() const { return server_->lostEepromChanges(); }

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace boardsim

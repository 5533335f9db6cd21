#include "boardsim/board_connection.h"

#include <algorithm>
#include <utility>

#include "boardsim/eeprom_saver.h"
#include "boardsim/frame_text.h"

namespace boardsim {

namespace {

constexpr std::uint8_t oversizeFiller = 0x55;
// Replies join up to this size; more would only copy more on every growth.
constexpr std::size_t maxJoinedPiece = 64 * 1024;
// What the allocator adds to every block it hands out, about.
constexpr std::size_t pieceAllocationOverhead = 16;

}  // namespace

BoardConnection::BoardConnection(ConnectionsShared& shared, ServedBoard& board, tcp::socket socket)
    : shared_(shared),
      board_(board),
      socket_(std::move(socket)),
      pause_(socket_.get_executor()),
      id_(shared.nextConnectionId++) {}

void BoardConnection::start(std::optional<std::uint32_t> closeAfterFrames) {
    shared_.connections.emplace(id_, weak_from_this());
    trace("connected");
    if (closeAfterFrames == 0u) {
        close("closed at once (close after 0 frames)");
        return;
    }
    readMore();
}

void BoardConnection::close(std::string_view why) {
    if (closed_) return;
    closed_ = true;
    finished_ = true;
    trace("closed: " + std::string(why));
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pause_.cancel();
    dropPieces(inFlight_);  // those being written are dropped when the write ends
    shared_.connections.erase(id_);
}

// The replies to every frame of a read go out together, in one write once
// they are due: a client that pipelines its frames gets its replies as
// fast as it sends, instead of one write per reply falling behind.
void BoardConnection::readMore() {
    socket_.async_read_some(asio::buffer(input_),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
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

void BoardConnection::onFrame(const CommandFrame& frame) {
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
void BoardConnection::queueReply(std::vector<std::uint8_t> reply, const Faults& faults, Clock::time_point receivedAt) {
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

void BoardConnection::addPiece(std::span<const std::uint8_t> bytes, Clock::time_point notBefore,
                               Clock::duration pauseBefore, Clock::time_point now) {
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
std::size_t BoardConnection::costOf(const Piece& piece) {
    return sizeof(Piece) + pieceAllocationOverhead + piece.bytes.capacity();
}

void BoardConnection::hold(std::size_t bytes) {
    held_ += bytes;
    board_.queuedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void BoardConnection::release(std::size_t bytes) {
    held_ -= bytes;
    board_.queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Drops the pieces from `first` on.
void BoardConnection::dropPieces(std::size_t first) {
    while (output_.size() > first) {
        release(costOf(output_.back()));
        output_.pop_back();
    }
}

// Closes once every queued reply has gone out.
void BoardConnection::closeWhenSent(std::string_view why) {
    finished_ = true;
    if (output_.empty()) return close(why);
    closeReason_ = why;
    output_.back().closeAfter = true;
    sendNext();
}

void BoardConnection::sendNext() {
    if (sending_ || closed_ || output_.empty()) return;
    sending_ = true;
    const Piece& next = output_.front();
    const Clock::time_point due = std::max(next.notBefore, lastSent_ + next.pauseBefore);
    if (due <= Clock::now()) return writeDue();
    pause_.expires_at(due);
    pause_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error && !self->closed_) self->writeDue();
    });
}

// Writes the front piece and every piece after it that is due by now, in one write.
void BoardConnection::writeDue() {
    const Clock::time_point now = Clock::now();
    gather_.clear();
    inFlight_ = 0;
    for (const Piece& piece : output_) {
        if (inFlight_ > 0 && (piece.pauseBefore > Clock::duration::zero() || piece.notBefore > now)) break;
        gather_.push_back(asio::buffer(piece.bytes));
        ++inFlight_;
        if (piece.closeAfter) break;
    }
    asio::async_write(socket_, gather_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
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

void BoardConnection::trace(const std::string& event) {
    if (shared_.trace)
        shared_.trace("board " + std::to_string(board_.index) + " conn " + std::to_string(id_) + " " + event);
}

void BoardConnection::traceFrame(const CommandFrame& frame, FrameKind kind, std::uint64_t unknownSoFar, bool dropped) {
    std::string line = "<- " + describeFrame(frame);
    if (kind == FrameKind::unknown && !dropped)
        line += " (not understood; " + std::to_string(unknownSoFar) + " so far)";
    if (dropped) line += " (dropped: not answering)";
    trace(line);
}

void BoardConnection::traceReply(const std::vector<std::uint8_t>& reply, const Faults& faults) {
    std::string line = "-> " + describeReply(reply);
    if (faults.replyDelay.count() > 0) line += " after " + std::to_string(faults.replyDelay.count()) + " ms";
    if (faults.replyPieces > 1)
        line += " in " + std::to_string(std::min(faults.replyPieces, reply.size())) + " pieces " +
                std::to_string(faults.piecePause.count()) + " ms apart";
    trace(line);
}

}  // namespace boardsim

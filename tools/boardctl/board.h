// A board that a boardctl invocation talks to, through the library's public
// interface on a link of its own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "board_list.h"

namespace boardctl {

// The time limits of a board in ms: for the connect, and for each frame and its reply.
struct TimeLimits {
    std::uint32_t connectMs;
    std::uint32_t replyMs;
};

// The process's limits, as the library takes them from
// BOARDLINK_CONNECT_TIMEOUT_MS and BOARDLINK_REPLY_TIMEOUT_MS by the
// library's own rule. A value that the library would ignore in silence is
// a UsageError here, naming the variable and the rule.
void readTimeLimitVariables();
// --timeout: every board's limit, but for one that a boards file gives its own.
void setEveryBoardTimeout(std::optional<std::uint32_t> milliseconds);

// A board function returned false; exit status 1. The message names the
// operation and the cause that the library left in errno, and for a
// time-out the limit that was in force.
class BoardFailure : public std::runtime_error {
public:
    BoardFailure(const std::string& operation, int cause, bool connecting, const TimeLimits& limits);
    // A failure told in full by message.
    BoardFailure(const std::string& message, int cause) : std::runtime_error(message), cause_(cause) {}
    int cause() const { return cause_; }

private:
    int cause_;
};

// What errno says after a failed call, in words for the user.
std::string describeCause(int cause, bool connecting, const TimeLimits& limits);

class Board {
public:
    // Connects on the link when first used. One of several boards leaves its
    // address out of what a failed connect says: the message names the board.
    Board(BoardTarget target, std::uint16_t link, bool oneOfSeveral)
        : target_(std::move(target)), link_(link), oneOfSeveral_(oneOfSeveral) {}
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Calls call(link) on the connected link (connecting first if need be) and
    // throws BoardFailure naming operation when it returns false.
    //
    // After a call that failed on the board's side the library has closed
    // the link's connection, and its next call would connect again first;
    // connecting here instead lets the message name the step that failed:
    // "no connection within 3 s" for the connect, "no reply within 3 s" for
    // the exchange, where the library's cause is the same.
    template <typename Call>
    void run(const std::string& operation, Call&& call) {
        const std::uint16_t link = connectedLink();
        if (lostStep_) reconnect(operation);
        if (call(link)) return;
        const int cause = errno;
        lostStep_ = cause != EINVAL && cause != ENOTCONN;  // the two that send nothing
        throw BoardFailure(operation, cause, false, limits());
    }

    // Connects the link if it is not yet; throws BoardFailure as run does.
    void connect() { connectedLink(); }

    // The limits in force on this board's link.
    TimeLimits limits() const;

    // Bounds the connect and each reply of the link's calls from now on to
    // at most ms (none: the board's own limits again), as a scrape bounds
    // its reads by its own deadline. Not during a call on this board.
    void boundTimeLimits(std::optional<std::uint32_t> ms);

    const BoardAddress& address() const { return target_.address; }
    const BoardTarget& target() const { return target_; }

private:
    std::uint16_t connectedLink();
    void reconnect(const std::string& operation);
    void applyLimits();

    std::optional<std::uint32_t> bound_;

    BoardTarget target_;
    std::uint16_t link_;
    bool oneOfSeveral_;
    bool connected_ = false;
    bool lostStep_ = false;
};

}  // namespace boardctl

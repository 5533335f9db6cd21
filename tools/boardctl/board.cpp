#include "board.h"

#include <boardlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "failure_causes.h"
#include "time_limit_rule.h"

namespace boardctl {

namespace {

TimeLimits processLimits{boardlink::defaultTimeoutMs, boardlink::defaultTimeoutMs};
std::optional<std::uint32_t> everyBoardTimeoutMs;

// "200 ms", or "3 s" for whole seconds.
std::string limitText(std::uint32_t milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

}  // namespace

void readTimeLimitVariables() {
    const std::pair<const char*, std::uint32_t TimeLimits::*> variables[] = {
        {boardlink::connectTimeoutVariable, &TimeLimits::connectMs},
        {boardlink::replyTimeoutVariable, &TimeLimits::replyMs},
    };
    for (const auto& [variable, field] : variables) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;  // the library too takes an empty one as not set
        int milliseconds = 0;
        if (!boardlink::parseMilliseconds(value, milliseconds))
            throw UsageError(std::string(variable) + ": '" + value + "' is not " + std::string(boardlink::timeoutRule) +
                             " (milliseconds)");
        processLimits.*field = static_cast<std::uint32_t>(milliseconds);
    }
}

void setEveryBoardTimeout(std::optional<std::uint32_t> milliseconds) { everyBoardTimeoutMs = milliseconds; }

BoardFailure::BoardFailure(const std::string& operation, int cause, bool connecting, const TimeLimits& limits)
    : std::runtime_error(operation + ": " + describeCause(cause, connecting, limits)), cause_(cause) {}

std::string describeCause(int cause, bool connecting, const TimeLimits& limits) {
    static constexpr boardlink::platform::FailureCause causes[] = {BOARDLINK_FAILURE_CAUSES(BOARDLINK_POSIX_CAUSE)};
    const char* words = boardlink::platform::wordsIn(causes, cause);
    if (words == nullptr) {
        // A cause from the system that the library does not name: the system's words.
        std::string text = std::strerror(cause);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return text;
    }
    // The limit that ran out, as it was in force for this board, is what a person needs next.
    if (cause == ETIMEDOUT)
        return std::string(words) +
               (connecting ? " (no connection within " + limitText(limits.connectMs)
                           : " (no reply within " + limitText(limits.replyMs)) +
               ")";
    return words;
}

TimeLimits Board::limits() const {
    const std::optional<std::uint32_t> own = target_.timeoutMs ? target_.timeoutMs : everyBoardTimeoutMs;
    TimeLimits limits = own ? TimeLimits{*own, *own} : processLimits;
    if (bound_) limits = {std::min(limits.connectMs, *bound_), std::min(limits.replyMs, *bound_)};
    return limits;
}

// Set before every connect, 0 for the process's: the link's limits are this board's alone.
void Board::applyLimits() {
    const bool own = target_.timeoutMs || everyBoardTimeoutMs || bound_;
    const TimeLimits limits = this->limits();
    boardlink_set_time_limits(link_, own ? limits.connectMs : 0, own ? limits.replyMs : 0);
}

void Board::boundTimeLimits(std::optional<std::uint32_t> ms) {
    if (ms == bound_) return;
    bound_ = ms;
    if (connected_) applyLimits();
}

Board::~Board() {
    if (connected_) Disconnect(link_);
}

std::uint16_t Board::connectedLink() {
    if (!connected_) {
        // Nothing to connect to: the boards file's host has no address.
        if (!target_.unresolved.empty()) throw BoardFailure(target_.unresolved, EHOSTUNREACH);
        const BoardAddress& address = target_.address;
        applyLimits();
        if (!Connect(link_, target_.ipv4.c_str(), address.port)) {
            const int cause = errno;
            Disconnect(link_);  // a failed connect leaves its socket in the slot
            const std::string resolved = target_.ipv4 == address.host ? "" : " (" + target_.ipv4 + ")";
            throw BoardFailure((oneOfSeveral_ ? "connect" : "connect " + address.text()) + resolved, cause, true,
                               limits());
        }
        connected_ = true;
    }
    return link_;
}

void Board::reconnect(const std::string& operation) {
    if (!Connect(link_, target_.ipv4.c_str(), target_.address.port)) {
        // The failed connect's socket stays in the slot until the next try replaces it.
        const int cause = errno;
        throw BoardFailure(operation, cause, true, limits());
    }
    lostStep_ = false;
}

}  // namespace boardctl

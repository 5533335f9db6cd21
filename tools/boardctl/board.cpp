#include "board.h"

#include <boardlink.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/failure_causes.h"

namespace boardctl {

namespace {

// The library's bound as the variable sets it ("200 ms"; set by --timeout
// too), or its default, "3 s", for a value that it ignores.
std::string boundText(const char* variable) {
    const char* value = std::getenv(variable);
    const std::string digits = value == nullptr ? "" : value;
    const bool whole =
        !digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!whole || std::stoi(digits) < 1 || std::stoi(digits) > 600000) return "3 s";
    return std::to_string(std::stoi(digits)) + " ms";
}

}  // namespace

BoardFailure::BoardFailure(const std::string& operation, int cause, bool connecting)
    : std::runtime_error(operation + ": " + describeCause(cause, connecting)) {}

std::string describeCause(int cause, bool connecting) {
    static constexpr boardlink::platform::FailureCause causes[] = {BOARDLINK_FAILURE_CAUSES(BOARDLINK_POSIX_CAUSE)};
    const char* words = boardlink::platform::wordsIn(causes, cause);
    if (words == nullptr) {
        // A cause from the system that the library does not name: the system's words.
        std::string text = std::strerror(cause);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return text;
    }
    // The bound that ran out is what a person needs next.
    if (cause == ETIMEDOUT)
        return std::string(words) +
               (connecting ? " (no connection within " + boundText("BOARDLINK_CONNECT_TIMEOUT_MS")
                           : " (no reply within " + boundText("BOARDLINK_REPLY_TIMEOUT_MS")) +
               ")";
    return words;
}

Board::~Board() {
    if (connected_) Disconnect(link_);
}

std::uint16_t Board::connectedLink() {
    if (!connected_) {
        const BoardAddress& address = target_.address;
        if (!Connect(link_, target_.ipv4.c_str(), address.port)) {
            const int cause = errno;
            Disconnect(link_);  // a failed connect leaves its socket in the slot
            const std::string resolved = target_.ipv4 == address.host ? "" : " (" + target_.ipv4 + ")";
            throw BoardFailure((oneOfSeveral_ ? "connect" : "connect " + address.text()) + resolved, cause, true);
        }
        connected_ = true;
    }
    return link_;
}

void Board::reconnect(const std::string& operation) {
    if (!Connect(link_, target_.ipv4.c_str(), target_.address.port)) {
        // The failed connect's socket stays in the slot until the next try replaces it.
        throw BoardFailure(operation, errno, true);
    }
    lostStep_ = false;
}

}  // namespace boardctl

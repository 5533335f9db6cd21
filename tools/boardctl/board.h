// The one board that a boardctl invocation talks to, through the library's
// public interface on link 0.
#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "arguments.h"

namespace boardctl {

// A board function returned false; exit status 1. The message names the
// operation and the cause that the library left in errno.
class BoardFailure : public std::runtime_error {
public:
    BoardFailure(const std::string& operation, int cause, bool connecting);
};

// What errno says after a failed call, in words for the user.
std::string describeCause(int cause, bool connecting);

class Board {
public:
    // ipv4 is the dotted quad to connect to (see resolveHost).
    Board(BoardAddress address, std::string ipv4) : address_(std::move(address)), ipv4_(std::move(ipv4)) {}
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Calls call(link) on the connected link (connecting first if need be) and
    // throws BoardFailure naming operation when it returns false.
    template <typename Call>
    void run(const std::string& operation, Call&& call) {
        const std::uint16_t link = connectedLink();
        if (call(link)) return;
        const int cause = errno;
        throw BoardFailure(operation, cause, false);
    }

    const BoardAddress& address() const { return address_; }

private:
    std::uint16_t connectedLink();

    BoardAddress address_;
    std::string ipv4_;
    bool connected_ = false;
};

}  // namespace boardctl

// One exported call's use of its link. Every function that talks to a board
// opens one on its link once its arguments have been checked, and sends all
// its frames through it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>

#include "link/command_frame.h"
#include "link/exchange.h"
#include "link/link_table.h"
#include "link/settings.h"
#include "link/trace.h"

namespace boardlink {

// The call holds its link's lock from construction to destruction, so that
// no other thread's command on the link lands between its frames (the two
// accesses of a pair, the packets of an I2C write and their pauses); Connect
// and Disconnect on the link wait for it, and other links never do.
//
// A link that lost step in an earlier call (an exchange failed, so a late or
// surplus reply may still be on its way) is first reconnected to its board.
// A connection that the board closed while the link was idle, found before
// the call's first frame went out, is connected again once, and the frame
// goes out on the new one.
// Every frame that the call sends goes out on the same connection, even
// after one of its exchanges failed, so that a pair of writes is never left
// half-sent; a command may still stop sending after a failure (the EEPROM
// pair does, so that a data byte never goes to the wrong address).
// When the call ends, the connection of a link that lost step in it is
// closed, so that nothing the board sends later is taken for a reply, and
// closed abortively (a reset), so that no frame of the call still waiting
// for the board's acknowledgement reaches it later.
class LinkCall {
public:
    // For a link number that refuseLinkNumber has let through. Waits for the
    // call in progress on the link, if any.
    explicit LinkCall(std::uint16_t linkIndex);
    ~LinkCall();
    LinkCall(const LinkCall&) = delete;
    LinkCall& operator=(const LinkCall&) = delete;

    // One command: write(RequestFrame&) puts its bytes into the shared
    // request frame (src/link/command_frame.h), the whole frame goes out, and
    // the reply is received until at least replyBytesNeeded bytes are in.
    // Then the bytes received, however few, go into the shared reply buffer,
    // and take(const ReplyBuffer&) takes the command's results from it,
    // whether or not the exchange succeeded. False, with the cause left, when
    // the link has no connection or the exchange failed. A register command
    // hands in the register names for the trace.
    template <typename Write, typename Take>
    bool exchange(Write&& write, int replyBytesNeeded, Take&& take, RegisterNames registerNames = nullptr) {
        // The one test a command pays for the trace while none is on.
        if (traceOrUnread()) [[unlikely]]
            return exchangeTraced(write, replyBytesNeeded, take, registerNames);
        return exchangeQuietly(write, replyBytesNeeded, take);
    }

    // A command whose reply holds nothing to take.
    template <typename Write>
    bool exchange(Write&& write, int replyBytesNeeded) {
        return exchange(write, replyBytesNeeded, ignoreReply);
    }

    static void ignoreReply(const ReplyBuffer&) {}

private:
    template <typename Write, typename Take>
    bool exchangeQuietly(Write& write, int replyBytesNeeded, Take& take) {
        sharedFrames.build(write, sent_);
        platform::FirstFailure failure;
        failure.note(exchangeOwnFrame(replyBytesNeeded));
        sharedFrames.settle(reply_.data(), static_cast<std::size_t>(counts_.received), take);
        return failure.result();
    }

    // The first call of the process reads the settings here; with a trace
    // on, the exchange is timed and written as one line.
    template <typename Write, typename Take>
    bool exchangeTraced(Write& write, int replyBytesNeeded, Take& take, RegisterNames registerNames) {
        if (!traceOn()) return exchangeQuietly(write, replyBytesNeeded, take);
        const auto start = trace::Clock::now();
        trace::TakenBytes taken;
        auto takeAndKeep = [&](const ReplyBuffer& reply) {
            take(reply);
            std::copy_n(reply.begin(), taken.size(), taken.begin());
        };
        const bool exchanged = exchangeQuietly(write, replyBytesNeeded, takeAndKeep);
        const int cause = platform::lastFailure();
        trace::exchange({linkIndex_, slot_.connection, sent_,
                         std::span<const std::uint8_t>(reply_.data(), static_cast<std::size_t>(counts_.received)),
                         counts_.dropped, taken, start, exchanged, cause, registerNames});
        platform::restoreFailure(cause);
        return exchanged;
    }

    // Sends sent_ and receives into reply_, counting the bytes in counts_.
    bool exchangeOwnFrame(int replyBytesNeeded);
    bool exchangeOnConnection(int replyBytesNeeded);
    bool exchangeOnNewConnection(int replyBytesNeeded);

    std::uint16_t linkIndex_;
    LinkSlot& slot_;
    std::lock_guard<platform::TurnLock> hold_;
    platform::FirstFailure reconnect_;
    bool lostStep_ = false;
    bool sentAny_ = false;  // a frame of this call may have reached the board
    // This call's own frame and reply, so that its waits need no shared state.
    RequestFrame sent_;
    ReplyBuffer reply_;
    ExchangeCounts counts_;
};

}  // namespace boardlink

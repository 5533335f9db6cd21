// One command on a link: how the reply is received, every way a board can
// fail to give it, and how a link that lost step with its board recovers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Exchange : public BoardTest {
protected:
    bool read(std::uint16_t registerNumber, std::uint16_t& value) {
        return AccessBoardRegister(link, 0, 0, registerNumber, &value);
    }
    bool write(std::uint16_t registerNumber, std::uint16_t value) {
        return AccessBoardRegister(link, 1, 0, registerNumber, &value);
    }
    int lastConnection() const { return board.frames().back().connection; }
};

TEST_F(Exchange, AReplyInPiecesIsAssembledBeforeTheValueIsTaken) {
    board.script(Answer::inPieces({{0xF0}, {0x34}, {0x12}}, 50ms));
    board.setRegister(2, 0x5678);
    std::uint16_t value = 0;
    EXPECT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_TRUE(read(2, value)) << "the next command gets its own reply";
    EXPECT_EQ(value, 0x5678);
    EXPECT_EQ(lastConnection(), 0);
}

struct LongReply {
    const char* name;
    Answer answer;
    bool succeeds;
};

// No reply is 1024 bytes long: a receive that fills the reply buffer fails
// the command, and whatever the board sends after it never reaches another.
TEST_F(Exchange, AReplyThatFillsTheReplyBufferFailsAndNoneOfItReachesTheNextCommand) {
    Bytes oneMebibyte(1 << 20, 0x11);
    const LongReply table[] = {
        {"1023 bytes", Answer::bytes(Bytes(1023, 0x11)), true},
        {"1024 bytes", Answer::bytes(Bytes(1024, 0x11)), false},
        {"1 MiB", Answer::bytes(oneMebibyte), false},
        // The second receive starts at byte 2 and may take only 1022 bytes.
        {"2 bytes, then 1100", Answer::inPieces({{0xF0, 0x11}, Bytes(1100, 0x11)}, 20ms), false},
    };
    board.setRegister(2, 0x5678);
    for (const LongReply& c : table) {
        SCOPED_TRACE(c.name);
        board.script(c.answer);
        std::uint16_t value = 0;
        clearCause();
        EXPECT_EQ(read(1, value), c.succeeds);
        EXPECT_EQ(value, 0x1111) << "the reader hands back what the reply buffer holds";
        if (!c.succeeds) {
            EXPECT_EQ(lastCause(), EMSGSIZE);
        }
        const int connection = lastConnection();
        EXPECT_TRUE(read(2, value));
        EXPECT_EQ(value, 0x5678);
        EXPECT_EQ(lastConnection(), c.succeeds ? connection : connection + 1);
    }
}

TEST_F(Exchange, BytesBeyondThoseNeededStayInTheReplyBuffer) {
    // A write needs one reply byte; the board sends three, so a read whose
    // reply is cut short afterwards still finds them in bytes 1 and 2.
    board.script(Answer::bytes({0xF0, 0xCD, 0xAB}));
    EXPECT_TRUE(write(1, 0));
    board.script(Answer{{{0xF0}}, {}, {}, Answer::Then::close});
    std::uint16_t value = 0;
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(value, 0xABCD);
}

// A board that restarts closes its connections: the command that finds the
// connection closed fails, and the next one connects again.
TEST_F(Exchange, AClosedConnectionFailsTheCommandAndTheNextOneReconnects) {
    board.setRegister(1, 0x4242);
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    board.script(Answer::close());
    value = 0;
    clearCause();
    EXPECT_FALSE(read(2, value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ(value, 0x4242) << "the reader hands back what the reply buffer holds";
    board.setRegister(2, 0x0202);
    EXPECT_TRUE(read(2, value));
    EXPECT_EQ(value, 0x0202);
    EXPECT_EQ(lastConnection(), 1);
    EXPECT_EQ(board.connectionsAccepted(), 2);
}

// A board that closes or resets a connection after its reply, while the link
// is idle (it restarted, or dropped a connection that a partition kept
// silent): nothing of the next call had gone out, so the call connects
// again and succeeds on the new connection, its frame sent once.
TEST_F(Exchange, AConnectionClosedWhileIdleIsConnectedAgainWithinTheCall) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows Sockets cannot tell a closed connection before the frame without waiting";
#endif
    for (const Answer::Then then : {Answer::Then::close, Answer::Then::reset}) {
        SCOPED_TRACE(then == Answer::Then::close ? "closed" : "reset");
        std::uint16_t value = 0;
        ASSERT_TRUE(read(1, value));
        const int connection = lastConnection();
        board.script(Answer{{{0xF0, 0x11, 0x22}}, {}, {}, then});
        ASSERT_TRUE(read(1, value));
        ASSERT_TRUE(board.waitForClosed(connection, 5s));
        std::this_thread::sleep_for(20ms);  // the close reaches the library's socket
        board.setRegister(2, 0x0202);
        const std::size_t mark = board.frameCount();
        clearCause();
        EXPECT_TRUE(read(2, value)) << lastCause();
        EXPECT_EQ(value, 0x0202);
        EXPECT_EQ(lastConnection(), connection + 1);
        EXPECT_EQ(board.frameCount(), mark + 1) << "the frame went out once, on the new connection";
    }
}

// Bounds given to a link that is connected and in step reach its live
// socket: the next silent reply is given up on after the new bound, not
// after the one the socket was connected with.
TEST_F(Exchange, ALimitSetOnAConnectedLinkHoldsAtItsNextSilentRead) {
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    ASSERT_TRUE(boardlink_set_time_limits(link, 0, 200));
    board.script(Answer::silence());
    const auto start = Clock::now();
    clearCause();
    EXPECT_FALSE(read(1, value));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(boardlink_set_time_limits(link, 0, 0));
}

TEST_F(Exchange, AReplyCutShortByACloseIsAFailure) {
    board.script(Answer::bytes({0xF0, 0x11, 0x22}));
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    board.script(Answer{{{0xF0, 0x99}}, {}, {}, Answer::Then::close});
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ(value, 0x2299) << "the byte that came is taken, the missing one is the earlier reply's";
}

TEST_F(Exchange, AResetConnectionFailsWithoutKillingTheProcess) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        board.script(Answer::reset());
        const std::size_t mark = board.frameCount();
        clearCause();
        // The first write's frame reached the board before the reset, so the
        // second goes out on the connection that the board reset, which
        // would raise SIGPIPE; nothing is sent again on a new connection.
        EXPECT_FALSE(Set_VCC_noise_frequency(link, 0, 0x00010002));
        EXPECT_EQ(lastCause(), ECONNRESET);
        EXPECT_EQ(board.frameCount(), mark + 1) << "only the first write reached the board";
    }
    std::uint16_t value = 0;
    EXPECT_TRUE(read(1, value));
}

// The second access of a pair and the rest of an I2C write go out on the
// connection on which the first exchange failed; the next call reconnects.
TEST_F(Exchange, ACallThatLosesStepSendsItsOtherFramesOnTheSameConnection) {
    const Bytes full(1024, 0x11);
    board.script(Answer::bytes(full));
    clearCause();
    EXPECT_FALSE(Set_VCC_noise_frequency(link, 0, 0x00020003));
    EXPECT_EQ(lastCause(), EMSGSIZE);

    board.script({Answer::bytes({0}), Answer::bytes(full)});
    const Bytes data(129, 0x5A);
    const auto start = Clock::now();
    EXPECT_FALSE(I2C_Write(link, 0x50, 0, data.data(), 129, 1, 1));
    EXPECT_GE(Clock::now() - start, 20ms) << "both pauses are taken";
    EXPECT_EQ(lastCause(), EMSGSIZE);

    const std::vector<ReceivedFrame> frames = board.frames();
    ASSERT_EQ(frames.size(), 5U);
    const int connectionOf[] = {0, 0, 1, 1, 1};
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].connection, connectionOf[i]) << "frame " << i;
}

// A reply that comes after its command gave up arrives on a connection that
// the library has closed, never as the reply to a later command.
TEST_F(Exchange, ALateReplyNeverAnswersALaterCommand) {
    board.setRegister(16, 0x1616);
    board.setRegister(2, 0x0202);
    board.script(Answer::delayed(3500ms, {0xF0, 0x39, 0x39}));
    std::uint16_t value = 0;
    clearCause();
    EXPECT_FALSE(read(39, value));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_TRUE(read(16, value));
    EXPECT_EQ(value, 0x1616);
    EXPECT_TRUE(read(2, value));
    EXPECT_EQ(value, 0x0202);
    EXPECT_EQ(lastConnection(), 1);
}

TEST_F(Exchange, ABoardThatNeverAnswersTimesOutAfterThreeSeconds) {
    board.script(Answer::silence());
    std::uint16_t value = 0;
    expectTimedOutWithinTheBound([&] { return read(1, value); });
    board.setRegister(1, 7);
    EXPECT_TRUE(read(1, value)) << "the next command reconnects";
    EXPECT_EQ(value, 7);
}

// Pieces 2 s apart: each comes within 3 s of the one before, but the reply
// is not whole within 3 s of the frame, so the read fails.
TEST_F(Exchange, TheBoundIsOnTheWholeReplyNotOnEachPiece) {
    board.script(Answer::inPieces({{0xF0}, {0x01}, {0x02}}, 2000ms));
    std::uint16_t value = 0;
    expectTimedOutWithinTheBound([&] { return read(1, value); });
}

// Bytes that come while the link is idle belong to no command: a reply sent
// twice, the late tail of a write's reply. Each command is due 20 ms after
// the one before it, and never before the board has sent all it had to
// (on a slow machine its thread may lag), so that what is stale has arrived.
struct StaleBytes {
    const char* name;
    // The answers to one round: a read of `value`, and what comes before it.
    std::vector<Answer> (*round)(std::uint16_t value);
    int commandsPerRound;
};

Bytes readReply(std::uint16_t value) {
    return {0xF0, static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

class StaleBytesTest : public BoardTest, public ::testing::WithParamInterface<StaleBytes> {};

TEST_P(StaleBytesTest, ThatArriveWhileTheLinkIsIdleAnswerNoLaterCommand) {
    constexpr int reads = 1000;
    std::vector<Answer> answers;
    for (int i = 0; i < reads; ++i)
        for (Answer& answer : GetParam().round(static_cast<std::uint16_t>(i + 1))) answers.push_back(answer);
    board.script(std::move(answers));
    int wrong = 0;
    int failed = 0;
    std::size_t commands = 0;
    const auto pause = [&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(board.waitForAnswersSent(++commands, 5s));
    };
    for (int i = 0; i < reads; ++i) {
        if (GetParam().commandsPerRound == 2) {
            std::uint16_t written = 0x5555;
            failed += AccessBoardRegister(link, 1, 0, 5, &written) ? 0 : 1;
            pause();
        }
        std::uint16_t value = 0;
        if (!AccessBoardRegister(link, 0, 0, 5, &value))
            ++failed;
        else if (value != i + 1)
            ++wrong;
        pause();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(board.connectionsAccepted(), 1) << "the link never lost step";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, StaleBytesTest,
    ::testing::Values(
        StaleBytes{"EveryReplyTwice5MsApart",
                   [](std::uint16_t value) {
                       return std::vector<Answer>{Answer::inPieces({readReply(value), readReply(value)}, 5ms)};
                   },
                   1},
        StaleBytes{"WritesAnsweredInTwoPiecesTheSecond2MsLate",
                   [](std::uint16_t value) {
                       return std::vector<Answer>{Answer::inPieces({{0xF0}, {0x55, 0x55}}, 2ms),
                                                  Answer::bytes(readReply(value))};
                   },
                   2}),
    [](const ::testing::TestParamInfo<StaleBytes>& each) { return std::string(each.param.name); });

// Up to a reply buffer's worth of stale bytes is dropped; more than any reply
// puts the link out of step, and the next call connects again.
TEST_F(Exchange, MoreStaleBytesThanTheReplyBufferHoldsPutTheLinkOutOfStep) {
    board.setRegister(2, 0x0202);
    for (const std::size_t stale : {std::size_t{1024}, std::size_t{1025}}) {
        SCOPED_TRACE(stale);
        board.script(Answer::inPieces({{0xF0}, Bytes(stale, 0x11)}, 30ms));
        std::uint16_t value = 0x5555;
        ASSERT_TRUE(write(5, value));
        const int connection = lastConnection();
        std::this_thread::sleep_for(150ms);
        clearCause();
        EXPECT_EQ(read(2, value), stale <= 1024);
        if (stale > 1024) {
            EXPECT_EQ(lastCause(), EMSGSIZE);
            EXPECT_TRUE(read(2, value));
        }
        EXPECT_EQ(value, 0x0202);
        EXPECT_EQ(lastConnection(), stale <= 1024 ? connection : connection + 1);
    }
}

// A call whose exchange failed closes its connection before it returns: the
// board sees the close at once, and no descriptor stays open for it (the
// board's end, in this process too, closes with it).
TEST_F(Exchange, AFailedCallClosesItsConnectionBeforeItReturns) {
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    const std::size_t descriptors = openDescriptorCount();
    board.script(Answer::bytes(Bytes(1024, 0x11)));
    EXPECT_FALSE(read(1, value));
    EXPECT_TRUE(board.waitForClosed(0, 2s)) << "the board never saw the connection close";
    EXPECT_EQ(openDescriptorCount(), descriptors - 2);
}

// After a piece of the reply, the wait goes on for what is left of the bound,
// not for a whole bound again: pieces 1.8 s apart, each within a bound of the
// one before, never make a reply whole within 3 s of its frame.
TEST_F(Exchange, AfterAPieceOfTheReplyOnlyWhatIsLeftOfTheBoundIsWaited) {
    board.script(Answer{{{0xF0}, {0x01}, {0x02}}, 1800ms, 1800ms});
    std::uint16_t value = 0;
    const auto start = Clock::now();
    clearCause();
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_LT(Clock::now() - start, 3500ms) << "the reply would be whole after 5.4 s";
}

// A wait shortened after a piece is set back to the whole bound: the next
// command on the connection waits its full 3 s, and a reply 1.8 s late
// arrives within them.
TEST_F(Exchange, TheBoundShortenedAfterAPieceIsSetBackForTheNextCommand) {
    board.script({Answer{{{0xF0}, {0x01, 0x02}}, 2100ms, 50ms}, Answer::delayed(1800ms, {0xF0, 0x03, 0x04})});
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x0201);
    EXPECT_TRUE(read(1, value)) << "the wait of about 0.9 s left after the first reply's piece stayed set";
    EXPECT_EQ(value, 0x0403);
    EXPECT_EQ(lastConnection(), 0);
}

#if !defined(_WIN32)
// Windows has no signals that interrupt a socket call.
TEST_F(Exchange, ASignalDuringTheWaitDoesNotFailTheCommand) {
    board.script(Answer::delayed(200ms, {0xF0, 0x0D, 0x0C}));
    std::uint16_t value = 0;
    const SignalStorm signals(5ms, 10s);
    EXPECT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x0C0D);
    EXPECT_GT(signals.taken(), 0);
}
#endif

// A board that takes no frames (it never reads) while it still answers,
// each reply sent before the frame it answers: the drop before each frame
// takes that reply as stale, so the call fails on the reply bound before the
// buffers fill. What this holds is that the call fails within its bounds and
// the link loses step; the send bound itself is held by a board that answers
// each frame once the library's send has handed it over
// (SendBound.ABoardThatStopsReadingFailsTheSendAfterTheSendBound in
// send_seam_test.cpp).
TEST(SendBound, AFrameThatCannotGoOutFailsWithinTheBoundAndTheLinkLosesStep) {
    constexpr std::uint16_t link = 12;
    std::uint16_t port = 0;
    const net::Socket listener = net::listenOnLoopback(port, 4);
    const int small = 4096;  // the board's receive buffer, taken over by the connection it accepts
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    ASSERT_TRUE(Connect(link, "127.0.0.1", port));
    const net::Socket board = net::acceptConnection(listener);
    ASSERT_NE(board, net::noSocket);

    // Should the send never give up, the board resets the connection after 15 s.
    std::promise<void> finished;
    std::atomic<bool> resetByWatchdog{false};
    std::thread watchdog([&, done = finished.get_future()] {
        if (done.wait_for(15s) != std::future_status::timeout) return;
        net::resetOnClose(board);
        net::closeSocket(board);
        resetByWatchdog = true;
    });
    const std::uint8_t reply[] = {0xF0, 0x34, 0x12};
    bool succeeded = true;
    int reads = 0;
    Clock::duration lastCall{};
    while (succeeded && reads < 200000) {
        net::sendAll(board, reply, sizeof reply);  // answered before it is asked
        std::uint16_t value = 0;
        const auto start = Clock::now();
        clearCause();
        succeeded = AccessBoardRegister(link, 0, 0, 1, &value);
        lastCall = Clock::now() - start;
        ++reads;
        if (succeeded && value != 0x1234) {
            ADD_FAILURE() << "read " << reads << " took " << value;
            break;
        }
    }
    const int cause = lastCause();
    finished.set_value();
    watchdog.join();
    if (!resetByWatchdog) net::closeSocket(board);
    EXPECT_FALSE(succeeded) << reads << " frames went out although the board took none";
    EXPECT_EQ(cause, ETIMEDOUT);
    EXPECT_GE(lastCall, 2900ms);
    EXPECT_LT(lastCall, 10s);

    // Out of step: the next command connects again.
    auto reconnected = std::async(std::launch::async, [] {
        std::uint16_t value = 0;
        return AccessBoardRegister(link, 0, 0, 1, &value) && value == 0x5678;
    });
    net::PollEntry waiting{listener, POLLIN, 0};
    const bool connectedAgain = net::pollSockets(&waiting, 1, 10000) && waiting.revents != 0;
    EXPECT_TRUE(connectedAgain) << "the link did not connect again";
    const net::Socket again = connectedAgain ? net::acceptConnection(listener) : net::noSocket;
    std::uint8_t frame[256];
    std::size_t got = 0;
    while (again != net::noSocket && got < sizeof frame) {
        const long n = net::receiveSome(again, frame + got, sizeof frame - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::uint8_t answer[] = {0xF0, 0x78, 0x56};
    if (again != net::noSocket) net::sendAll(again, answer, sizeof answer);
    EXPECT_EQ(got, sizeof frame);
    EXPECT_TRUE(reconnected.get());
    EXPECT_TRUE(Disconnect(link));
    if (again != net::noSocket) net::closeSocket(again);
    net::closeSocket(listener);
}

// A board that is down when the link reconnects: the call sends nothing and
// fails with the connect's cause, and the next call tries again.
TEST(Reconnect, ThatFailsSendsNothingLeavesNoSocketAndIsTriedAgain) {
    constexpr std::uint16_t link = 13;
    auto board = std::make_unique<FakeBoard>();
    ASSERT_TRUE(Connect(link, "127.0.0.1", board->port()));
    board->script(Answer::close());
    std::uint16_t value = 0;
    EXPECT_FALSE(AccessBoardRegister(link, 0, 0, 1, &value));
    board.reset();  // nothing listens on its port any more
    const std::size_t descriptors = openDescriptorCount();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        clearCause();
        EXPECT_FALSE(Set_VCC_noise_frequency(link, 0, 0x00010002));
        EXPECT_EQ(lastCause(), ECONNREFUSED);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    EXPECT_TRUE(Disconnect(link)) << "a link that lost step is still in its slot";
    clearCause();
    EXPECT_FALSE(Disconnect(link));
    EXPECT_EQ(lastCause(), ENOTCONN);
}

// A connection whose link lost step may still hold an unacknowledged frame,
// which the system would go on sending after an ordinary close (through a
// partition, until it heals) for the board to carry out late: it is reset,
// and its queue dropped. A link in step closes in order on Disconnect. (The
// board reads everything, so that no byte left unread would make even an
// ordinary close reset the connection.)
TEST(CloseOnLostStep, ALinkThatLostStepResetsItsConnectionAndDisconnectClosesInOrder) {
    constexpr std::uint16_t link = 13;
    std::uint16_t port = 0;
    const net::Socket listener = net::listenOnLoopback(port, 4);
    // Receives until the end of the connection: true when it ended by a
    // reset, which fails the receive (ECONNRESET); Wine reports a reset to
    // the receive as an ordinary end, but then fails the next send, which
    // after an orderly close still goes out.
    const auto endsByReset = [](net::Socket board) {
        std::uint8_t bytes[2048];
        long n = 0;
        while ((n = net::receiveSome(board, bytes, sizeof bytes)) > 0) {
        }
        bool reset = n < 0;
        if (!reset) {
            const std::uint8_t probe = 0;
            reset = !net::sendAll(board, &probe, 1);
        }
        net::closeSocket(board);
        return reset;
    };

    ASSERT_TRUE(Connect(link, "127.0.0.1", port));
    net::Socket board = net::acceptConnection(listener);
    ASSERT_NE(board, net::noSocket);
    // The reply goes out once the frame is in: one sent before it would wait
    // on an idle link, and the library drops such bytes.
    std::thread answering([board] {
        const std::uint8_t reply[] = {0xF0, 0x34, 0x12};
        std::uint8_t frame[256];
        if (net::receiveAll(board, frame, sizeof frame)) net::sendAll(board, reply, sizeof reply);
    });
    std::uint16_t value = 0;
    EXPECT_TRUE(AccessBoardRegister(link, 0, 0, 1, &value));
    answering.join();
    ASSERT_TRUE(Disconnect(link));
    clearCause();
    EXPECT_FALSE(endsByReset(board)) << "Disconnect of a link in step closes in order";

    ASSERT_TRUE(Connect(link, "127.0.0.1", port));
    board = net::acceptConnection(listener);
    ASSERT_NE(board, net::noSocket);
    clearCause();
    EXPECT_FALSE(AccessBoardRegister(link, 0, 0, 1, &value)) << "the board never answers";
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    clearCause();
    EXPECT_TRUE(endsByReset(board)) << "the connection of a link that lost step ends by a reset";
    EXPECT_TRUE(Disconnect(link));
    net::closeSocket(listener);
}

}  // namespace
}  // namespace boardtest

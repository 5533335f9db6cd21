// One command on a link: how the reply is received, and every way a board
// can fail to give it.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/time.h>
#endif

#include <chrono>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;

class Exchange : public BoardTest {
protected:
    bool read(std::uint16_t registerNumber, std::uint16_t& value) {
        return AccessBoardRegister(link, 0, 0, registerNumber, &value);
    }
    bool write(std::uint16_t registerNumber, std::uint16_t value) {
        return AccessBoardRegister(link, 1, 0, registerNumber, &value);
    }
};

TEST_F(Exchange, AReplyInPiecesIsAssembledBeforeTheValueIsTaken) {
    board.script(Answer::inPieces({{0xF0}, {0x34}, {0x12}}, 50ms));
    board.setRegister(2, 0x5678);
    std::uint16_t value = 0;
    EXPECT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_TRUE(read(2, value)) << "the next command gets its own reply";
    EXPECT_EQ(value, 0x5678);
}

TEST_F(Exchange, BytesBeyondTheReplyBufferAreTheNextCommandsReply) {
    Bytes oversized(1030, 0x11);
    oversized[1024 + 1] = 0x22;
    oversized[1024 + 2] = 0x33;
    board.script(Answer::bytes(oversized));
    board.script(Answer::silence());
    std::uint16_t value = 0;
    EXPECT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x1111);
    EXPECT_TRUE(read(1, value)) << "the six bytes left over answer the next read";
    EXPECT_EQ(value, 0x3322);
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

TEST_F(Exchange, AClosedConnectionIsAFailureAndKeepsThePreviousReply) {
    board.setRegister(1, 0x4242);
    std::uint16_t value = 0;
    ASSERT_TRUE(read(1, value));
    board.script(Answer::close());
    value = 0;
    clearCause();
    EXPECT_FALSE(read(2, value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ(value, 0x4242) << "the reader hands back what the reply buffer holds";
    EXPECT_FALSE(read(2, value)) << "every later command on the closed connection fails too";
}

TEST_F(Exchange, AReplyCutShortByACloseIsAFailure) {
    board.script(Answer{{{0xF0, 0x99}}, {}, {}, Answer::Then::close});
    std::uint16_t value = 0;
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ(value, 0x0099) << "the byte that came is taken, the missing one is the earlier reply's";
}

TEST_F(Exchange, AResetConnectionFailsWithoutKillingTheProcess) {
    board.script(Answer::reset());
    std::uint16_t value = 0;
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(lastCause(), ECONNRESET);
    // Sending on a connection the board has reset would raise SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        clearCause();
        EXPECT_FALSE(write(1, 1));
        EXPECT_EQ(lastCause(), ECONNRESET);
    }
}

TEST_F(Exchange, ABoardThatNeverAnswersTimesOutAfterThreeSeconds) {
    board.script(Answer::silence());
    const auto start = std::chrono::steady_clock::now();
    std::uint16_t value = 0;
    clearCause();
    EXPECT_FALSE(read(1, value));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    board.setRegister(1, 7);
    EXPECT_TRUE(read(1, value)) << "the link stays usable after a time-out";
}

TEST_F(Exchange, TheBoundIsOnSilenceNotOnTheWholeReply) {
    // Pieces 2 s apart: no wait of 3 s without a byte, so the read succeeds
    // although the whole reply takes 4 s.
    board.script(Answer::inPieces({{0xF0}, {0x01}, {0x02}}, 2000ms));
    std::uint16_t value = 0;
    EXPECT_TRUE(read(1, value));
    EXPECT_EQ(value, 0x0201);
}

#if !defined(_WIN32)
// Windows has no signals that interrupt a socket call.
void ignoreSignal(int) {}

TEST_F(Exchange, ASignalDuringTheWaitDoesNotFailTheCommand) {
    struct sigaction action{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the receive is interrupted
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    const itimerval every5ms{{0, 5000}, {0, 5000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every5ms, nullptr), 0);

    board.script(Answer::delayed(200ms, {0xF0, 0x0D, 0x0C}));
    std::uint16_t value = 0;
    const bool ok = read(1, value);

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, 0x0C0D);
}

#endif

}  // namespace
}  // namespace boardtest

// I2C transfers: the packet plan of a write, the single frame of a read, and
// what the shared frame carries from one command into the next.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t device = 0x50;
constexpr std::uint8_t offset = 0x10;
// The two flags differ from each other and from 0, so a packet that swaps them, or carries one
// where none belongs, fails the plan test.
constexpr std::uint8_t firstFlag = 0xA5;
constexpr std::uint8_t lastFlag = 0x5A;

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, no value repeats within 256
// bytes, so a byte taken from the wrong position shows up at every length used here.
Bytes pattern(std::size_t length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

class I2cWritePlan : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(I2cWritePlan, SplitsIntoPacketsOf64WithFlagsOnTheFirstAndLastAndPausesAfterFullOnes) {
    const auto length = static_cast<std::uint8_t>(GetParam());
    const Bytes data = pattern(length);
    const std::size_t mark = board.frameCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(I2C_Write(link, device, offset, data.data(), length, firstFlag, lastFlag));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::vector<CommandFrame> packets = framesSince(mark);
    // Rounds up: 0 gives 63 / 64 = 0 packets, 64 gives 127 / 64 = 1 and 65 gives 128 / 64 = 2.
    const auto expectedPackets = static_cast<std::size_t>((length + 63) / 64);
    ASSERT_EQ(packets.size(), expectedPackets);
    std::size_t sent = 0;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const CommandFrame& p = packets[k];
        const std::size_t count = std::min<std::size_t>(64, length - sent);
        EXPECT_EQ(p[0], 0xF1);
        EXPECT_EQ(p[1], 7);
        EXPECT_EQ(p[2], 0) << "direction: write";
        EXPECT_EQ(p[3], count);
        EXPECT_EQ(p[7], count);
        EXPECT_EQ(p[4], offset) << "the offset is not advanced";
        // A plan of a single packet carries both flags, as k is then first and last at once; a
        // packet in the middle carries 0 in both bytes.
        EXPECT_EQ(p[5], k == 0 ? firstFlag : 0);
        EXPECT_EQ(p[6], k + 1 == packets.size() ? lastFlag : 0);
        EXPECT_EQ(p[8], device);
        // The data follows the nine header bytes, 0 to 8. Only count bytes are compared, because
        // those behind them are left over from earlier frames.
        EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 9 + static_cast<std::ptrdiff_t>(count)),
                  Bytes(data.begin() + static_cast<std::ptrdiff_t>(sent),
                        data.begin() + static_cast<std::ptrdiff_t>(sent + count)));
        sent += count;
    }
    // Rounds down, unlike the packet count: 65 bytes take one pause and 128 take two, the second
    // after the closing packet. Only the lower bound is checked, so a slow machine does not fail
    // the test.
    const int fullPackets = length / 64;
    EXPECT_GE(elapsed, fullPackets * 10ms) << "a pause of at least 10 ms follows every full packet";
}

// The lengths sit on and beside multiples of 64, where the split changes; 255 is the largest a
// uint8_t holds and gives packets of 64, 64, 64 and 63.
INSTANTIATE_TEST_SUITE_P(Lengths, I2cWritePlan, ::testing::Values(0, 1, 63, 64, 65, 128, 129, 192, 255));

using I2cTransfers = BoardTest;

TEST_F(I2cTransfers, AnEmptyWriteSucceedsWithoutSendingEvenOnALinkNeverOpened) {
    const std::size_t mark = board.frameCount();
    EXPECT_TRUE(I2C_Write(link, device, offset, nullptr, 0, 1, 1));
    // 999 is the link that was never opened: a length of 0 succeeds without needing a connection,
    // or valid data.
    EXPECT_TRUE(I2C_Write(999, device, offset, nullptr, 0, 1, 1));
    expectNothingSentSince(mark);
}

#if !defined(_WIN32)
// Windows has no signals that interrupt a sleep.
TEST_F(I2cTransfers, ThePausesLastTheirTenMillisecondsThroughSignals) {
    const Bytes data = pattern(128);
    const SignalStorm signals(500us, 10s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(I2C_Write(link, device, offset, data.data(), 128, firstFlag, lastFlag));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // Unless at least one signal arrived, the time check above would say nothing about interrupted
    // sleeps.
    EXPECT_GT(signals.taken(), 0);
}
#endif

TEST_F(I2cTransfers, AFailedPacketDoesNotStopThePlan) {
    // One answer for each packet, in order: the second gets none and times out, while the first
    // and third are answered.
    board.script({Answer::bytes({0}), Answer::silence(), Answer::bytes({0})});
    const Bytes data = pattern(129);
    const std::size_t mark = board.frameCount();
    clearCause();
    EXPECT_FALSE(I2C_Write(link, device, offset, data.data(), 129, 1, 1));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    const std::vector<CommandFrame> packets = framesSince(mark);
    ASSERT_EQ(packets.size(), 3U) << "the third packet still goes out";
    EXPECT_EQ(packets[2][3], 1);
}

// The call leaves the cause of its first failed packet, not of a later one:
// the first times out, and the connection it lost step on is then closed by
// the board at the third.
TEST_F(I2cTransfers, AFailedWriteLeavesTheFirstFailedPacketsCause) {
    board.script({Answer::silence(), Answer::bytes({0}), Answer::close()});
    const Bytes data = pattern(129);
    clearCause();
    EXPECT_FALSE(I2C_Write(link, device, offset, data.data(), 129, 1, 1));
    EXPECT_EQ(lastCause(), ETIMEDOUT);
}

TEST_F(I2cTransfers, AReadIsOneFrameWithItsDataFromReplyByteZero) {
    Bytes reply = pattern(200);
    board.script(
        Answer::inPieces({Bytes(reply.begin(), reply.begin() + 50), Bytes(reply.begin() + 50, reply.end())}, 20ms));
    Bytes buffer(200, 0);
    const std::size_t mark = board.frameCount();
    EXPECT_TRUE(I2C_Read(link, device, offset, 200, buffer.data(), firstFlag, lastFlag));
    EXPECT_EQ(buffer, reply) << "all 200 bytes, although they came in two pieces";
    const std::vector<CommandFrame> frames = framesSince(mark);
    ASSERT_EQ(frames.size(), 1U);
    const CommandFrame& f = frames[0];
    EXPECT_EQ((Bytes{f.begin(), f.begin() + 9}), (Bytes{0xF1, 7, 1, 200, offset, firstFlag, lastFlag, 200, device}));
}

TEST_F(I2cTransfers, AReadOfZeroBytesStillSendsItsFrameAndLeavesTheBufferAlone) {
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    const std::size_t mark = board.frameCount();
    EXPECT_TRUE(I2C_Read(link, device, offset, 0, buffer, 1, 1));
    ASSERT_EQ(board.frameCount(), mark + 1);
    EXPECT_EQ(lastFrame()[3], 0);
    EXPECT_EQ(lastFrame()[7], 0);
    EXPECT_EQ((Bytes{buffer, buffer + 4}), (Bytes{9, 9, 9, 9}));
}

TEST_F(I2cTransfers, AFailedReadFillsTheBufferFromTheReplyBufferAsItStands) {
    board.script(Answer::bytes({0xE0, 0xE1, 0xE2, 0xE3}));
    std::uint8_t buffer[4] = {};
    ASSERT_TRUE(I2C_Read(link, device, offset, 4, buffer, 1, 1));
    // Two of the four bytes arrive before the close. They replace 0xE0 and 0xE1, while 0xE2 and
    // 0xE3 remain from the earlier reply, so a caller has to check the result before it uses the
    // buffer.
    board.script(Answer{{{0x01, 0x02}}, {}, {}, Answer::Then::close});
    std::uint8_t again[4] = {};
    EXPECT_FALSE(I2C_Read(link, device, offset, 4, again, 1, 1));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_EQ((Bytes{again, again + 4}), (Bytes{0x01, 0x02, 0xE2, 0xE3}));
}

TEST_F(I2cTransfers, NullDataWithALengthIsRefusedAndNothingIsSent) {
    const std::size_t mark = board.frameCount();
    clearCause();
    EXPECT_FALSE(I2C_Write(link, device, offset, nullptr, 1, 1, 1));
    EXPECT_EQ(lastCause(), EINVAL);
    // Cleared again, or the EINVAL left by the write could pass for the read's own.
    clearCause();
    EXPECT_FALSE(I2C_Read(link, device, offset, 1, nullptr, 1, 1));
    EXPECT_EQ(lastCause(), EINVAL);
    expectNothingSentSince(mark);
}

TEST_F(I2cTransfers, AReadAfterA65ByteWriteCarriesWhatThePacketsLeftInTheFrame) {
    const Bytes data = pattern(65);
    // The first packet puts data[0] to data[63] in frame bytes 9 to 72; the second overwrites only
    // byte 9, with data[64].
    ASSERT_TRUE(I2C_Write(link, device, offset, data.data(), 65, 1, 1));
    std::uint8_t buffer[2] = {};
    ASSERT_TRUE(I2C_Read(link, device, offset, 2, buffer, 1, 1));
    const CommandFrame read = lastFrame();
    EXPECT_EQ(read[9], data[64]) << "the closing packet's one byte";
    EXPECT_EQ(Bytes(read.begin() + 10, read.begin() + 73), Bytes(data.begin() + 1, data.begin() + 64))
        << "the first packet's bytes behind it";
}

TEST_F(I2cTransfers, ARegisterReadAfterAPacketCarriesThePacketsOtherBytes) {
    const Bytes data = pattern(3);
    ASSERT_TRUE(I2C_Write(link, device, offset, data.data(), 3, 0x11, 0x22));
    const CommandFrame packet = lastFrame();
    std::uint16_t value = 0;
    ASSERT_TRUE(AccessBoardRegister(link, 0, 0, 39, &value));
    // Reading register 39 (0x27) changes only bytes 0, 4 and 5: 0x27 replaces the offset and 0x00
    // the first flag, 0x11. Byte 6 keeps the last flag, 0x22, and bytes 9 to 11 keep the three
    // data bytes.
    CommandFrame expected = packet;
    expected[0] = 0xF0;
    expected[4] = 0x27;
    expected[5] = 0x00;
    EXPECT_EQ(lastFrame(), expected);
}

}  // namespace
}  // namespace boardtest

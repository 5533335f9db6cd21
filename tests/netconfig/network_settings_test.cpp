// The board's address, mask and gateway: which texts are accepted, how they
// are packed into register pairs, and the text that the readers hand back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_fixture.h"

namespace boardtest {
namespace {

// One row for each setting, so that the same tests run over all three. It keeps the order of the
// writes apart from the meaning of the registers, because the two differ between settings.
struct Setting {
    const char* name;
    bool (*set)(std::uint16_t, const char*);
    bool (*read)(std::uint16_t, char*);
    // Compared with lowWord to find the order: the address writes register 4 and then 3, low word
    // first; mask and gateway write their high word first.
    std::uint16_t firstWritten;
    std::uint16_t secondWritten;
    std::uint16_t lowWord;
    std::uint16_t highWord;
};

const Setting settings[] = {
    {"address", ChangeIPConfiguration, readIPConfiguration, 4, 3, 4, 3},
    {"mask", SetEthIPMask, readIPMask, 5, 6, 6, 5},
    {"gateway", SetEthIPGateway, readGateway, 7, 8, 8, 7},
};

class NetworkSettings : public BoardTest {
protected:
    // Counts the frames before the call and returns only those that it caused. The result is
    // checked with EXPECT, so the frames come back even when it is not the expected one.
    std::vector<CommandFrame> setAndRecord(const Setting& setting, const char* text, bool expected) {
        const std::size_t mark = board.frameCount();
        EXPECT_EQ(setting.set(link, text), expected);
        return framesSince(mark);
    }
};

// The first number of each pair is the low byte: 192.168 is 0xC0 and 0xA8, giving a low word of
// 0xA8C0, and 1.10 gives a high word of 0x0A01.
struct AcceptedText {
    const char* text;
    std::uint16_t lowWord;
    std::uint16_t highWord;
    const char* readBack;
};

TEST_F(NetworkSettings, DottedQuadsArePackedLowWordABHighWordCDInTheTabledOrder) {
    // White space around the numbers is accepted, and leading zeros do not mean octal: 010 is ten,
    // 0x0A, and reads back as 10.
    const AcceptedText table[] = {
        {"192.168.1.10", 0xA8C0, 0x0A01, "192.168.1.10"},
        {"255.255.255.0", 0xFFFF, 0x00FF, "255.255.255.0"},
        {"0.0.0.0", 0x0000, 0x0000, "0.0.0.0"},
        {" 10.0.0.1\n", 0x000A, 0x0100, "10.0.0.1"},
        {"10 . 20 . 30 . 40", 0x140A, 0x281E, "10.20.30.40"},
        {"010.001.000.255", 0x010A, 0xFF00, "10.1.0.255"},
    };
    for (const Setting& setting : settings) {
        for (const AcceptedText& c : table) {
            SCOPED_TRACE(std::string(setting.name) + " " + c.text);
            const std::vector<CommandFrame> frames = setAndRecord(setting, c.text, true);
            ASSERT_EQ(frames.size(), 2U);
            // Decides which half is expected in which frame; the addresses alone would not show
            // swapped values.
            const bool lowFirst = setting.firstWritten == setting.lowWord;
            EXPECT_EQ(addressWordOf(frames[0]), 0x8000 | setting.firstWritten) << "bank 0, write";
            EXPECT_EQ(addressWordOf(frames[1]), 0x8000 | setting.secondWritten);
            EXPECT_EQ(valueWordOf(frames[0]), lowFirst ? c.lowWord : c.highWord);
            EXPECT_EQ(valueWordOf(frames[1]), lowFirst ? c.highWord : c.lowWord);

            char text[16] = {};
            // A new mark, so that the two write frames above are not counted among the reads.
            const std::size_t mark = board.frameCount();
            EXPECT_TRUE(setting.read(link, text));
            EXPECT_STREQ(text, c.readBack);
            const std::vector<CommandFrame> reads = framesSince(mark);
            ASSERT_EQ(reads.size(), 2U);
            EXPECT_EQ(addressWordOf(reads[0]), setting.lowWord) << "the low word is read first";
            EXPECT_EQ(addressWordOf(reads[1]), setting.highWord);
        }
    }
}

TEST_F(NetworkSettings, TextsThatAreNoDottedQuadAreRefusedAndNothingIsSent) {
    // Numbers above 255, signs, hex and a blank between digits are refused, and so is a number of
    // four digits even when its value would fit, as in 0001.
    const char* refused[] = {"",           "1.2",        "1.2.3",      "1.2.3.4.5", "1..3.4",    "abcd",
                             "300.1.2.3",  "1.300.2.3",  "-1.0.0.0",   "+1.2.3.4",  "1.2.3.4.",  ".1.2.3.4",
                             "1.2.3.x",    "1.2.3.0x1",  "1.2.3.1234", "1.2.3.4x",  "1 2.3.4.5", "1.2.3.256",
                             "0001.2.3.4", "1.2.3. 4 5", "1.2.3.\t"};
    for (const Setting& setting : settings) {
        for (const char* text : refused) {
            SCOPED_TRACE(std::string(setting.name) + " '" + text + "'");
            const std::size_t mark = board.frameCount();
            // Without this, the EINVAL left by the row before would satisfy the check below.
            clearCause();
            EXPECT_FALSE(setting.set(link, text));
            EXPECT_EQ(lastCause(), EINVAL);
            EXPECT_EQ(board.frameCount(), mark);
        }
        const std::size_t mark = board.frameCount();
        EXPECT_FALSE(setting.set(link, nullptr));
        EXPECT_EQ(lastCause(), EINVAL);
        EXPECT_FALSE(setting.read(link, nullptr));
        EXPECT_EQ(lastCause(), EINVAL);
        expectNothingSentSince(mark);
    }
}

TEST_F(NetworkSettings, TheLongestTextFillsTheSixteenByteBufferExactly) {
    // Registers 4 and 3 are the address's low and high word.
    board.setRegister(4, 0xFFFF);
    board.setRegister(3, 0xFFFF);
    // One byte more than the 15 characters and the terminator need; it stands guard behind them.
    char buffer[17];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(readIPConfiguration(link, buffer));
    EXPECT_STREQ(buffer, "255.255.255.255");
    EXPECT_EQ(buffer[16], '#') << "nothing is written beyond 16 bytes";
}

TEST_F(NetworkSettings, AReaderWhoseSecondReadFailsStillWritesTheTextOfTheWordsAsTheyStand) {
    // A reply is three bytes, the last two being the value. The second one breaks off after two,
    // so the buffer goes from F0 192 168 to F0 7 168.
    board.script(Answer::bytes({0xF0, 192, 168}));
    board.script(Answer{{{0xF0, 7}}, {}, {}, Answer::Then::close});
    char text[16] = {};
    clearCause();
    EXPECT_FALSE(readGateway(link, text));
    EXPECT_EQ(lastCause(), ECONNRESET);
    EXPECT_STREQ(text, "192.168.7.168") << "the high word from the byte that came and the earlier reply's byte 2";
}

TEST_F(NetworkSettings, AReaderFailsWhenOnlyItsFirstReadFailed) {
    // The 0x11 bytes of the failed read still end up in the text as 17.17, while the second read
    // supplies 10.11.
    board.script(Answer::bytes(Bytes(1024, 0x11)));  // longer than any reply: the first read fails
    board.script(Answer::bytes({0xF0, 10, 11}));
    char text[16] = {};
    clearCause();
    EXPECT_FALSE(readIPMask(link, text));
    EXPECT_EQ(lastCause(), EMSGSIZE) << "the first read's cause";
    EXPECT_STREQ(text, "17.17.10.11");
    const std::vector<ReceivedFrame> frames = board.frames();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[1].connection, 0) << "the second read goes out on the same connection";
}

TEST_F(NetworkSettings, WhenBothAccessesFailTheFirstCauseIsKept) {
    // The setter and the reader each make two accesses, and both must keep the first cause.
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read" : "set");
        board.script(Answer::bytes(Bytes(1024, 0x11)));  // fills the reply buffer
        board.script(Answer::close());
        char text[16] = {};
        clearCause();
        EXPECT_FALSE(reading ? readGateway(link, text) : SetEthIPGateway(link, "10.0.0.1"));
        EXPECT_EQ(lastCause(), EMSGSIZE) << "the first access's cause, not the second's ECONNRESET";
    }
}

TEST_F(NetworkSettings, ASetterFailsWhenOnlyItsFirstWriteFailedButStillSendsTheSecond) {
    // Only the first write goes unanswered; the second gets the board's usual reply, and the
    // setter must still report failure.
    board.script(Answer::silence());
    // The mask's row, whose second write goes to register 6.
    const std::vector<CommandFrame> frames = setAndRecord(settings[1], "255.255.0.0", false);
    EXPECT_EQ(lastCause(), ETIMEDOUT);
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(addressWordOf(frames[1]), 0x8000 | 6);
}

}  // namespace
}  // namespace boardtest

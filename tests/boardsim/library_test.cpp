// The library against boardsim, end to end over 127.0.0.1.
#include <boardlink.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/simulator.h"
#include "temp_folder.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;
using boardsim::Faults;
using boardsim::Simulator;
using boardsim::SimulatorConfig;
using Clock = std::chrono::steady_clock;

// Runs the library's C-style calls against simulators living in the same process, over real TCP
// sockets. A test sets up a board through the Simulator object (load, temperature, faults), talks
// to it through the library by link number, then compares the returned values, errno and the
// simulator's counters. Fixture tests start with link 0 open to board 0 and may open link 1
// themselves; the BoardsimServer and BoardsimEeprom tests build their own simulators and must
// close their own links, because link numbers are shared by the whole process.
constexpr const char* loopback = "127.0.0.1";

// A client of our own, for what the library would never send.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0)
        : socket_(boardtest::net::connectToLoopback(port, receiveBuffer)) {}
    ~RawClient() {
        // A failed connection leaves noSocket, which must not be passed to closeSocket.
        if (connected()) boardtest::net::closeSocket(socket_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return socket_ != boardtest::net::noSocket; }
    bool send(const std::vector<std::uint8_t>& bytes) {
        return boardtest::net::sendAll(socket_, bytes.data(), bytes.size());
    }

private:
    boardtest::net::Socket socket_;
};

// Polls every 5 ms. The condition is tested before the deadline, so it gets one more try after the
// last sleep, and a condition that already holds succeeds whatever the limit.
template <typename Condition>
bool eventually(Condition condition, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs the action once and measures it with the steady clock, which changes to the system time
// don't disturb.
Clock::duration timeOf(auto&& action) {
    const auto start = Clock::now();
    action();
    return Clock::now() - start;
}

class LibraryAgainstBoardsim : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Connect(0, loopback, sim.port(0))) << std::strerror(errno); }
    // Also runs after a failed test, and closes link 1 whether or not the test opened it, so the
    // next test starts with both links closed.
    void TearDown() override {
        Disconnect(0);
        Disconnect(1);
    }

    // Uses EXPECT because ASSERT needs a function that returns void. On a failed read the failure
    // is recorded and 0 is returned.
    std::uint16_t port() {
        std::uint16_t value = 0;
        EXPECT_TRUE(GetPort(0, 0, &value)) << std::strerror(errno);
        return value;
    }

    // As a member it is built before SetUp, which needs its port, and destroyed after TearDown has
    // closed the links.
    Simulator sim{SimulatorConfig{.boards = 2}};
};

using Reader = bool (*)(std::uint16_t, std::uint8_t, double*);
constexpr Reader voltageReaders[] = {Get_VCC, Get_VCC1, Get_VCCTX, Get_VCCRX};
constexpr Reader currentReaders[] = {GetCurrent_sens, GetCurrent_sens_VCC1, GetCurrent_sens_VCCTX,
                                     GetCurrent_sens_VCCRX};

void expectReadings(std::uint8_t bank, double volts, double milliamps) {
    for (const Reader read : voltageReaders) {
        // No expected reading is negative, so a call that returns true without storing a value is
        // noticed.
        double reading = -1;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(read(0, bank, &reading));
        EXPECT_EQ(reading, volts);
    }
    for (const Reader read : currentReaders) {
        double reading = -1;
        ASSERT_TRUE(read(0, bank, &reading));
        EXPECT_EQ(reading, milliamps);
    }
}

TEST_F(LibraryAgainstBoardsim, LinksOpenAndClose) {
    EXPECT_EQ(GetAPIRev(), 4096);
    ASSERT_TRUE(Disconnect(0));
    std::uint16_t value = 0;
    EXPECT_FALSE(GetPort(0, 0, &value));
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    EXPECT_TRUE(GetPort(0, 0, &value));
    // The first of the two is the connection made by SetUp.
    EXPECT_EQ(sim.counters(0).connectionsAccepted, 2u);
}

TEST_F(LibraryAgainstBoardsim, RegistersStoreWhatIsWrittenBankByBank) {
    std::uint16_t value = 0x1234;
    // The second argument is 1 to store value on the board and 0 to fetch into it. Before the read
    // of bank 3, value holds 0x5678, so 0x1234 can only have come from the board.
    ASSERT_TRUE(AccessBoardRegister(0, 1, 3, 100, &value));
    value = 0x5678;
    ASSERT_TRUE(AccessBoardRegister(0, 1, 4, 100, &value));
    ASSERT_TRUE(AccessBoardRegister(0, 0, 3, 100, &value));
    EXPECT_EQ(value, 0x1234);
    ASSERT_TRUE(AccessBoardRegister(0, 0, 19, 100, &value));  // bank 19 is bank 3
    EXPECT_EQ(value, 0x1234);
    ASSERT_TRUE(AccessBoardRegister(0, 0, 4, 100, &value));
    EXPECT_EQ(value, 0x5678);

    ASSERT_TRUE(SetPort(0, 5, 0xCAFE));
    std::uint16_t portValue = 0;
    ASSERT_TRUE(GetPort(0, 5, &portValue));
    EXPECT_EQ(portValue, 0xCAFE);
    // Port 0 still reads 0, so the write to port 5 stayed in its own place.
    EXPECT_EQ(port(), 0);
}

TEST_F(LibraryAgainstBoardsim, MonitorsFollowTheSupplyAndTheLoad) {
    sim.setLoadMilliamps(0, 250);
    // A load is set but the bank has no supply yet, so the current reads 0 as well.
    expectReadings(1, 0.0, 0.0);
    // Readings come in steps of 1/256 V: 845 / 256 is 3.30078125. Such fractions are exact in a
    // double, which is why the helper can compare with EXPECT_EQ.
    const struct {
        std::uint16_t selection;
        double volts;
    } selections[] = {{0, 806 / 256.0}, {1, 845 / 256.0}, {2, 883 / 256.0}, {3, 0.0}};
    for (const auto& [selection, volts] : selections) {
        SCOPED_TRACE("SetPower " + std::to_string(selection));
        ASSERT_TRUE(SetPower(0, 1, selection));
        expectReadings(1, volts, volts > 0 ? 250.0 : 0.0);
    }
    // The last selection left the bank at 0 V. The argument counts hundredths of a volt, so 500
    // gives 5.0 V, and the current returns with the voltage.
    ASSERT_TRUE(Set_Module_VCC(0, 1, 500.0f));
    expectReadings(1, 5.0, 250.0);
    // Bank 0 was never switched on, so the settings of bank 1 must not show here.
    expectReadings(0, 0.0, 0.0);

    // The temperature is set for the board as a whole, so it reads the same through a bank that
    // nothing has touched.
    sim.setTemperature(0, 40);
    double temperature = 0;
    ASSERT_TRUE(Get_temperature(0, 7, &temperature));
    EXPECT_EQ(temperature, 40.0);
}

TEST_F(LibraryAgainstBoardsim, NoiseVariesTheVoltageAroundTheSetpoint) {
    ASSERT_TRUE(SetPower(0, 2, 1));
    ASSERT_TRUE(Set_VCC_noise_amplitude(0, 2, 100));  // mV
    ASSERT_TRUE(Set_VCC_noise_frequency(0, 2, 70000));
    std::set<double> readings;
    for (int i = 0; i < 200; ++i) {
        double volts = 0;
        ASSERT_TRUE(Get_VCC(0, 2, &volts));
        // Selection 1 is about 3.3008 V, and 100 mV either way gives 3.2008 to 3.4008 V. The extra
        // step of 1/256 V leaves room for that offset and for rounding.
        EXPECT_GE(volts, 3.2 - 1 / 256.0);
        EXPECT_LE(volts, 3.4 + 1 / 256.0);
        readings.insert(volts);
    }
    // The range of 0.2 V holds about 51 steps, so ten distinct values are easily passed in 200
    // reads, while a constant voltage would give one.
    EXPECT_GT(readings.size(), 10u);
    std::uint16_t word = 0;
    // The frequency doesn't fit in 16 bits and is split over two registers: 70000 is 1 * 65536 +
    // 4464, with the high word in 58 and the low word in 59.
    ASSERT_TRUE(AccessBoardRegister(0, 0, 2, 58, &word));
    EXPECT_EQ(word, 1);
    ASSERT_TRUE(AccessBoardRegister(0, 0, 2, 59, &word));
    EXPECT_EQ(word, 70000 - 65536);
}

TEST_F(LibraryAgainstBoardsim, EepromBytesAreStoredPerBoard) {
    // Includes both ends of the 16-bit address range. None of the bytes is 0xFF, the value of an
    // erased cell, so a lost write can't pass as a stored one.
    const std::pair<std::uint16_t, std::uint8_t> bytes[] = {
        {0x0000, 0x00}, {0x0001, 0xAB}, {0x1234, 0x5A}, {0xFFFF, 0x7F}};
    for (const auto& [address, byte] : bytes) ASSERT_TRUE(EEPROM_Write(0, 3, address, byte));
    // Written with 3 as the second argument and read with 0: both reach the same memory, so the
    // EEPROM isn't divided by bank.
    for (const auto& [address, byte] : bytes) {
        std::uint8_t read = 0;
        ASSERT_TRUE(EEPROM_Read(0, 0, address, &read));
        EXPECT_EQ(read, byte) << "address " << address;
    }
    std::uint8_t erased = 0;
    ASSERT_TRUE(EEPROM_Read(0, 0, 0x4000, &erased));
    EXPECT_EQ(erased, 0xFF);

    ASSERT_TRUE(Connect(1, loopback, sim.port(1)));
    std::uint8_t otherBoard = 0;
    ASSERT_TRUE(EEPROM_Read(1, 0, 0x1234, &otherBoard));
    EXPECT_EQ(otherBoard, 0xFF);
}

TEST_F(LibraryAgainstBoardsim, I2cBytesReadBackFromTheDevice) {
    // Fills offsets 0 to 254 and leaves offset 255 unwritten, which the wrapped read below depends
    // on.
    std::vector<std::uint8_t> written(255);
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 3 + 1);
    ASSERT_TRUE(I2C_Write(0, 0xA0, 0x00, written.data(), 255, 1, 1));

    std::vector<std::uint8_t> read(255);
    ASSERT_TRUE(I2C_Read(0, 0xA0, 0x00, 255, read.data(), 1, 1));
    EXPECT_EQ(read, written);

    std::vector<std::uint8_t> wrapped(4);
    // Four bytes from 0xFE cover offsets 254, 255, 0 and 1. Offset 255 was never written and reads
    // 0, then the address wraps to the start. The result is 251, 0, 1, 4. Address 0xA1 differs
    // from 0xA0 only in its lowest bit and reaches the same device.
    ASSERT_TRUE(I2C_Read(0, 0xA1, 0xFE, 4, wrapped.data(), 1, 1));
    EXPECT_EQ(wrapped, (std::vector<std::uint8_t>{written[254], 0, written[0], written[1]}));

    std::vector<std::uint8_t> absent(4);
    // A read from an address where no device answers still succeeds and gives 0xFF, as an idle I2C
    // bus would. The buffer starts as zeros, so the 0xFF bytes come from the call.
    ASSERT_TRUE(I2C_Read(0, 0x60, 0x00, 4, absent.data(), 1, 1));
    EXPECT_EQ(absent, std::vector<std::uint8_t>(4, 0xFF));
    // A length of zero is accepted, even without a buffer.
    EXPECT_TRUE(I2C_Read(0, 0xA0, 0x00, 0, nullptr, 1, 1));
}

TEST_F(LibraryAgainstBoardsim, NetworkSettingsStartAtTheDefaultsAndReadBack) {
    // Room for the longest dotted address, 15 characters, and the terminating null.
    char text[16];
    ASSERT_TRUE(readIPConfiguration(0, text));
    EXPECT_STREQ(text, "192.168.1.10");
    ASSERT_TRUE(readIPMask(0, text));
    EXPECT_STREQ(text, "255.255.255.0");
    ASSERT_TRUE(readGateway(0, text));
    EXPECT_STREQ(text, "192.168.1.1");

    ASSERT_TRUE(ChangeIPConfiguration(0, "10.20.30.40"));
    ASSERT_TRUE(SetEthIPMask(0, "255.255.0.0"));
    ASSERT_TRUE(SetEthIPGateway(0, "10.20.0.1"));
    ASSERT_TRUE(readIPConfiguration(0, text));
    EXPECT_STREQ(text, "10.20.30.40");
    ASSERT_TRUE(readIPMask(0, text));
    EXPECT_STREQ(text, "255.255.0.0");
    ASSERT_TRUE(readGateway(0, text));
    EXPECT_STREQ(text, "10.20.0.1");
}

TEST_F(LibraryAgainstBoardsim, TwoConnectionsToOneBoardShareItsState) {
    // Link 1 goes to the port of board 0 here, not to that of board 1.
    ASSERT_TRUE(Connect(1, loopback, sim.port(0)));
    ASSERT_TRUE(SetPort(1, 0, 4321));
    EXPECT_EQ(port(), 4321);
}

TEST_F(LibraryAgainstBoardsim, DelayedRepliesStillArrive) {
    ASSERT_TRUE(SetPort(0, 0, 77));
    sim.setFaults(0, {.replyDelay = 150ms});
    EXPECT_GE(timeOf([&] { EXPECT_EQ(port(), 77); }), 150ms);
}

TEST_F(LibraryAgainstBoardsim, RepliesInPiecesAreAssembled) {
    ASSERT_TRUE(SetPort(0, 0, 0xA55A));
    std::vector<std::uint8_t> written(200);
    std::iota(written.begin(), written.end(), std::uint8_t{0});
    ASSERT_TRUE(I2C_Write(0, 0xA2, 0, written.data(), 200, 1, 1));

    sim.setFaults(0, {.replyPieces = 3, .piecePause = 30ms});
    // Three pieces have two pauses between them, so the read takes at least 2 * 30 ms.
    EXPECT_GE(timeOf([&] { EXPECT_EQ(port(), 0xA55A); }), 60ms);
    sim.setFaults(0, {.replyPieces = 7, .piecePause = 5ms});
    std::vector<std::uint8_t> read(200);
    ASSERT_TRUE(I2C_Read(0, 0xA2, 0, 200, read.data(), 1, 1));
    EXPECT_EQ(read, written);
}

// The close comes between the two frames of an EEPROM read, which fails;
// nothing is sent again.
TEST_F(LibraryAgainstBoardsim, AConnectionClosedWithinACallFailsIt) {
    // The write and the read of port 0 use up two frames. The third is the first half of the
    // EEPROM read, and the connection closes before the second half.
    sim.setFaults(0, {.closeAfterFrames = 3});
    ASSERT_TRUE(SetPort(0, 0, 9));
    EXPECT_EQ(port(), 9);
    std::uint8_t byte = 0;
    EXPECT_FALSE(EEPROM_Read(0, 0, 0x0040, &byte));
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(sim.counters(0).framesReceived, 3U) << "only the EEPROM read's address write reached the board";

    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));  // the count starts again per connection
    EXPECT_EQ(port(), 9);
}

TEST_F(LibraryAgainstBoardsim, ConnectionClosedAtOnceFailsTheFirstCommand) {
    sim.setFaults(0, {.closeAfterFrames = 0});
    // Uses a new link, and Connect still succeeds: the close shows only when the first command
    // waits for its reply.
    ASSERT_TRUE(Connect(1, loopback, sim.port(0)));
    std::uint16_t value = 0;
    EXPECT_FALSE(GetPort(1, 0, &value));
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(LibraryAgainstBoardsim, BoardThatStopsAnsweringTimesOut) {
    ASSERT_TRUE(SetPort(0, 0, 31));
    sim.setFaults(0, {.stopAnswering = true});
    EXPECT_FALSE(SetPort(0, 0, 32));
    EXPECT_EQ(errno, ETIMEDOUT);
    sim.setFaults(0, {});
    EXPECT_EQ(port(), 31);  // the unanswered write was dropped, and no late reply is in the way
    // The three are the first write, the write that got no answer and the final read. The dropped
    // frame is counted, though it changed nothing.
    EXPECT_EQ(sim.counters(0).framesReceived, 3u);
}

TEST_F(LibraryAgainstBoardsim, OversizeReplyFailsAndLeavesNoTailForTheNextCommand) {
    ASSERT_TRUE(SetPort(0, 0, 0x0102));
    sim.setFaults(0, {.oversizeReply = 1500});
    std::uint16_t value = 0;
    EXPECT_FALSE(GetPort(0, 0, &value));
    EXPECT_EQ(errno, EMSGSIZE);
    sim.setFaults(0, {});
    EXPECT_EQ(port(), 0x0102);  // on a new connection: the filler that did not fit went with the old one
}

TEST_F(LibraryAgainstBoardsim, GarbageFromOneClientDisturbsNoOne) {
    ASSERT_TRUE(Connect(1, loopback, sim.port(1)));
    ASSERT_TRUE(SetPort(1, 0, 1111));
    {
        RawClient client(sim.port(0));
        ASSERT_TRUE(client.connected());
        // A fixed seed gives the same bytes on every run.
        std::mt19937 random(5);
        // 500 whole frames and 100 bytes of another, so the client leaves with a frame unfinished.
        std::vector<std::uint8_t> frames(500 * 256 + 100);
        for (auto& byte : frames) byte = static_cast<std::uint8_t>(random());
        for (std::size_t i = 0; i + 256 <= frames.size(); i += 256) {
            // Purely random first bytes would seldom form a known command. Three of the four
            // choices are fixed values and the fourth keeps the random byte, so known and unknown
            // frames are mixed.
            const std::uint8_t commands[] = {0xF0, 0xF1, 0x00, frames[i]};
            frames[i] = commands[random() % 4];
        }
        ASSERT_TRUE(client.send(frames));
        // Waits inside the block, so that the board has taken all whole frames before the client
        // closes.
        ASSERT_TRUE(eventually([&] { return sim.counters(0).framesReceived >= 500; }));
    }
    EXPECT_GT(sim.counters(0).unknownFrames, 0u);
    // The random frames may have changed any register of board 0, so it is written again before it
    // is read. Board 1 must still hold the value from before.
    ASSERT_TRUE(SetPort(0, 0, 2222));
    EXPECT_EQ(port(), 2222);
    std::uint16_t other = 0;
    ASSERT_TRUE(GetPort(1, 0, &other));
    EXPECT_EQ(other, 1111);
}

TEST(BoardsimServer, ConnectionThatLeavesRepliesUnreadIsDropped) {
    Simulator sim({.boards = 2, .outputCap = 64 * 1024});
    sim.setFaults(0, {.oversizeReply = boardsim::maxOversizeReply});
    {
        // The small receive buffer lets the unread replies pile up in the simulator sooner.
        RawClient hog(sim.port(0), 4096);
        ASSERT_TRUE(hog.connected());
        const std::vector<std::uint8_t> frame(256, 0xF0);
        // Sends without ever reading. A failed send ends the loop early, which is expected once
        // the simulator has dropped the connection.
        for (int i = 0; i < 5000 && hog.send(frame); ++i) {
        }
        ASSERT_TRUE(eventually([&] { return sim.counters(0).connectionsDropped == 1; }));
    }
    sim.setFaults(0, {});
    for (std::uint16_t board = 0; board < 2; ++board) {
        ASSERT_TRUE(Connect(board, loopback, sim.port(board)));
        // Starts at 1, so the 0 expected below must have come from the board.
        std::uint16_t value = 1;
        EXPECT_TRUE(GetPort(board, 0, &value));
        EXPECT_EQ(value, 0);
        Disconnect(board);
    }
}

TEST(BoardsimServer, TracesFramesRepliesAndConnections) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The lock guards lines against calls from other threads, and each line is copied because a
    // string_view owns no text.
    Simulator sim({.trace = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }});
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    ASSERT_TRUE(SetPort(0, 0, 330));
    Disconnect(0);
    // Stopped first, because lines is read below without the lock and the closing line has to be
    // there.
    sim.stop();
    // The reply carries the value low byte first: 330 is 0x014a, sent as 4a 01.
    const std::vector<std::string> expected = {
        "board 0 conn 1 connected",
        "board 0 conn 1 <- register write bank 0 reg 2 (Port) value 330 (0x014a)",
        "board 0 conn 1 -> 3 bytes: f0 4a 01",
    };
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), expected);
    // Only the start of the closing line is compared; what follows it is left open.
    EXPECT_EQ(lines[3].rfind("board 0 conn 1 closed", 0), 0u) << lines[3];
}

TEST(BoardsimServer, TakenPortIsReportedAsSuch) {
    Simulator first;
    try {
        Simulator second({.firstPort = first.port(0)});
        FAIL() << "a second simulator listened on a taken port";
    } catch (const boardsim::StartError& error) {
        EXPECT_NE(std::string(error.what()).find("already in use"), std::string::npos) << error.what();
    }
    // The listen address has to be numeric; a host name is refused.
    EXPECT_THROW(Simulator({.listenAddress = "localhost"}), boardsim::StartError);
    // The first simulator has a single board, so index 1 is already out of range.
    EXPECT_THROW(first.setFaults(1, {}), std::out_of_range);
}

TEST(BoardsimServer, ThousandBoardsWithAConnectionEach) {
    constexpr std::uint16_t boards = 1024;
    Simulator sim({.boards = boards});
    std::set<std::uint16_t> ports;
    for (std::uint16_t board = 0; board < boards; ++board) {
        ports.insert(sim.port(board));
        ASSERT_TRUE(Connect(board, loopback, sim.port(board))) << "board " << board << ": " << std::strerror(errno);
        // Each board stores its own number. The values are read back only after all boards are
        // written, so a write that landed on the wrong board would show.
        ASSERT_TRUE(SetPort(board, 0, board));
    }
    EXPECT_EQ(ports.size(), boards);
    for (std::uint16_t board = 0; board < boards; ++board) {
        std::uint16_t value = 0xFFFF;
        ASSERT_TRUE(GetPort(board, 0, &value));
        EXPECT_EQ(value, board);
    }
    for (std::uint16_t board = 0; board < boards; ++board) Disconnect(board);
}

// What this process holds as the system counts it: its threads and its open descriptors.
std::pair<std::size_t, std::size_t> threadsAndDescriptors() {
    // Linux lists one entry per thread and one per descriptor in these folders. Listing a folder
    // opens a descriptor too, but it does so in both measurements and cancels out.
    const auto count = [](const char* folder) {
        const std::filesystem::directory_iterator entries(folder);
        return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
}

// A simulator leaves nothing behind once stopped, however often it starts:
// a fuzzer or a test suite may start one for every case.
TEST(BoardsimServer, ManyStartsAndStopsLeaveNoThreadOrDescriptor) {
    // Counted after a first start, which may start what lives as long as the
    // process (ThreadSanitizer's own thread).
    std::pair<std::size_t, std::size_t> before;
    for (int i = 0; i < 201; ++i) {
        // Taken before the second simulator exists and after the first is gone, which leaves 200
        // full rounds to reveal a leak.
        if (i == 1) before = threadsAndDescriptors();
        // The faults go by board: none for board 0 and a delay for board 1. At the end of each
        // round the clients are destroyed before the simulator, in reverse order of declaration.
        Simulator sim({.boards = 2, .faults = {{}, {.replyDelay = 50ms}}});
        RawClient answered(sim.port(0)), waiting(sim.port(1));
        ASSERT_TRUE(answered.send(std::vector<std::uint8_t>(256, 0xF0)));
        ASSERT_TRUE(waiting.send(std::vector<std::uint8_t>(256, 0xF0)));  // stopped before its reply is due
        ASSERT_TRUE(eventually([&] { return sim.counters(1).framesReceived == 1; }));
    }
    EXPECT_EQ(threadsAndDescriptors(), before);
}

using boardtest::TempFolder;

TEST(BoardsimEeprom, ContentSurvivesARestart) {
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    {
        // The files are looked at only after this block, since destroying the simulator has to
        // finish the pending saves.
        Simulator sim({.boards = 2, .eepromDir = dir.path});
        ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
        ASSERT_TRUE(Connect(1, loopback, sim.port(1)));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0x0010, 0xA5));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0xFFFF, 0x01));
        ASSERT_TRUE(EEPROM_Write(1, 0, 0x0010, 0x3C));
        Disconnect(0);
        Disconnect(1);
    }
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        files.insert(entry.path().filename().string());
        EXPECT_EQ(entry.file_size(), 65536u);
    }
    // Comparing the whole set also rules out leftover temporary files.
    EXPECT_EQ(files, (std::set<std::string>{"board-0000.eeprom", "board-0001.eeprom"}));

    Simulator sim({.boards = 2, .eepromDir = dir.path});
    // Has a cell that was never written, and one address with different bytes on the two boards,
    // so swapped files would be noticed.
    const struct {
        std::uint16_t board;
        std::uint16_t address;
        std::uint8_t byte;
    } expected[] = {{0, 0x0010, 0xA5}, {0, 0xFFFF, 0x01}, {0, 0x0011, 0xFF}, {1, 0x0010, 0x3C}};
    for (std::uint16_t board = 0; board < 2; ++board) ASSERT_TRUE(Connect(board, loopback, sim.port(board)));
    for (const auto& [board, address, byte] : expected) {
        std::uint8_t read = 0;
        ASSERT_TRUE(EEPROM_Read(board, 0, address, &read));
        EXPECT_EQ(read, byte) << "board " << board << " address " << address;
    }
    Disconnect(0);
    Disconnect(1);
}

TEST(BoardsimEeprom, ChangeIsSavedWhileRunning) {
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    Simulator sim({.eepromDir = dir.path});
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    ASSERT_TRUE(EEPROM_Write(0, 0, 0x0002, 0x42));
    const auto file = dir.path / "board-0000.eeprom";
    // The simulator is still running, so the file can't come from a save at shutdown. It is read
    // as soon as its name appears, which works only if a file appears under that name complete.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
    std::ifstream saved(file, std::ios::binary);
    std::vector<char> content(65536);
    ASSERT_TRUE(saved.read(content.data(), static_cast<std::streamsize>(content.size())));
    EXPECT_EQ(content[2], 0x42);
    // Where char is signed, the byte 0xFF reads as -1 and would not equal 255 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(content[3]), 0xFF);
    Disconnect(0);
}

}  // namespace

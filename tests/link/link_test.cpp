// Opening and closing links: link numbers, slot states, reconnection.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;

// Reads register 1 of bank 0. The outcome goes out through `ok` because 0 is also a legal register
// value; after a failure the returned value means nothing.
std::uint16_t readAny(std::uint16_t linkIndex, bool& ok) {
    std::uint16_t value = 0;
    ok = AccessBoardRegister(linkIndex, 0, 0, 1, &value);
    return value;
}

// The same value must come back before, during and after a connection, so it may not depend on any
// slot's state.
TEST(Library, ReportsInterfaceRevisionWithoutAnyLink) {
    EXPECT_EQ(GetAPIRev(), 4096);
    FakeBoard board;
    ASSERT_TRUE(Connect(0, "127.0.0.1", board.port()));
    EXPECT_EQ(GetAPIRev(), 4096);
    ASSERT_TRUE(Disconnect(0));
    EXPECT_EQ(GetAPIRev(), 4096);
}

// A link number that got past the check would reach memory beyond the table,
// whose "lock" may never come free: the test fails after 10 s then, rather
// than waiting for its time-out.
template <typename Body>
void withinTenSeconds(Body body) {
    // Shared with the thread, which is detached: the waiter can wake and return while `set_value`
    // is still finishing, and the thread's own copy keeps the promise alive until then.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([body, finished] {
        body();
        finished->set_value();
    }).detach();
    if (done.wait_for(10s) == std::future_status::ready) return;
    std::fprintf(stderr, "a call on a link number above the table did not return within 10 s\n");
    std::fflush(stderr);
    // Ends the whole program, so later tests do not run either. The stuck thread cannot be joined,
    // and `_Exit` skips the static destructors and exit handlers that a normal exit would run
    // beside it.
    std::_Exit(1);
}

TEST(LinkNumbers, AboveTheTableAreRefusedWithoutAnySocket) {
    withinTenSeconds([] {
        FakeBoard board;
        // Counted once the board exists, so that its own descriptors belong to the baseline.
        const std::size_t descriptors = openDescriptorCount();
        // The first number past the table's last slot, 1023, and the largest that 16 bits can
        // hold.
        for (const std::uint16_t linkIndex : {std::uint16_t{1024}, std::uint16_t{65535}}) {
            SCOPED_TRACE(linkIndex);
            clearCause();
            EXPECT_FALSE(Connect(linkIndex, "127.0.0.1", board.port()));
            EXPECT_EQ(lastCause(), EINVAL);
            clearCause();
            EXPECT_FALSE(Disconnect(linkIndex));
            EXPECT_EQ(lastCause(), EINVAL);
            bool ok = true;
            readAny(linkIndex, ok);
            EXPECT_FALSE(ok);
            EXPECT_EQ(lastCause(), EINVAL);
        }
        // A `Connect` that checked the number only after making its socket would still return
        // false, but would show up in these counts.
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(board.connectionsAccepted(), 0);
        EXPECT_EQ(board.frameCount(), 0U);
    });
}

// A refused link number leaves every output as the caller had it, although
// the reply buffer holds bytes that a failed read on a real link hands back.
TEST(LinkNumbers, AboveTheTableLeaveTheCallersOutputsUntouched) {
    FakeBoard board;
    board.setRegister(1, 0xBEEF);
    ASSERT_TRUE(Connect(0, "127.0.0.1", board.port()));
    bool ok = false;
    // Puts 0xBEEF into the reply buffer. A reader that copied from there despite the refusal would
    // turn `word` from 0x1111 into 0xBEEF.
    ASSERT_EQ(readAny(0, ok), 0xBEEF);
    constexpr std::uint16_t beyond = 1024;
    std::uint16_t word = 0x1111;
    double reading = -1.0;
    std::array<std::uint8_t, 4> data{0x22, 0x22, 0x22, 0x22};
    std::uint8_t byte = 0x33;
    char text[16] = "untouched";
    // The lambdas write to the locals above by reference, so one set of checks after the loop
    // covers all six. `word` serves two readers; a change in it does not tell which of them was at
    // fault.
    const std::vector<std::pair<const char*, std::function<bool()>>> readers{
        {"AccessBoardRegister", [&] { return AccessBoardRegister(beyond, 0, 0, 1, &word); }},
        {"GetPort", [&] { return GetPort(beyond, 0, &word); }},
        {"Get_VCC", [&] { return Get_VCC(beyond, 0, &reading); }},
        {"EEPROM_Read", [&] { return EEPROM_Read(beyond, 0, 1, &byte); }},
        {"I2C_Read", [&] { return I2C_Read(beyond, 0x50, 0, 4, data.data(), 0, 0); }},
        {"readIPConfiguration", [&] { return readIPConfiguration(beyond, text); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(read());
        EXPECT_EQ(lastCause(), EINVAL);
    }
    EXPECT_EQ(word, 0x1111);
    EXPECT_EQ(reading, -1.0);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(byte, 0x33);
    EXPECT_STREQ(text, "untouched");
    // The one frame is link 0's read above; the refused calls sent nothing.
    EXPECT_EQ(board.frameCount(), 1U);
    EXPECT_TRUE(Disconnect(0));
}

// A refused link number writes no byte of the shared frame: the next frame
// that goes out carries exactly what the one before it left. An I2C_Write of
// no bytes is refused too; succeeding without sending is for links 0 to 1023.
TEST(LinkNumbers, AboveTheTableWriteNoByteOfTheSharedFrame) {
    FakeBoard board;
    ASSERT_TRUE(Connect(0, "127.0.0.1", board.port()));
    bool ok = false;
    readAny(0, ok);
    ASSERT_TRUE(ok);
    // A copy to compare with later. A read sets only a few bytes of the frame and sends the others
    // as earlier commands left them, so a stray write by a refused call would travel with the next
    // read.
    const CommandFrame before = board.frames().back().bytes;
    // Three full packets of 64 bytes, which would overwrite much of the frame if the number were
    // checked too late.
    const Bytes data(192, 0xEE);
    const std::vector<std::pair<const char*, std::function<bool(std::uint16_t)>>> calls{
        {"AccessBoardRegister",
         [](std::uint16_t l) {
             std::uint16_t value = 0xBEEF;
             return AccessBoardRegister(l, 1, 0, 2, &value);
         }},
        {"SetPort", [](std::uint16_t l) { return SetPort(l, 0, 0xBEEF); }},
        {"SetPower", [](std::uint16_t l) { return SetPower(l, 3, 1); }},
        {"Set_Module_VCC", [](std::uint16_t l) { return Set_Module_VCC(l, 3, 330.0F); }},
        {"Set_VCC_noise_amplitude", [](std::uint16_t l) { return Set_VCC_noise_amplitude(l, 3, 0xBEEF); }},
        {"Set_VCC_noise_frequency", [](std::uint16_t l) { return Set_VCC_noise_frequency(l, 3, 0xBEEFBEEF); }},
        {"EEPROM_Write", [](std::uint16_t l) { return EEPROM_Write(l, 3, 0xBEEF, 0xEF); }},
        {"I2C_Write", [&](std::uint16_t l) { return I2C_Write(l, 0x50, 0x10, data.data(), 192, 1, 1); }},
        {"I2C_Write of 0 bytes", [](std::uint16_t l) { return I2C_Write(l, 0x50, 0x10, nullptr, 0, 1, 1); }},
        {"ChangeIPConfiguration", [](std::uint16_t l) { return ChangeIPConfiguration(l, "10.0.0.1"); }},
        {"SetEthIPMask", [](std::uint16_t l) { return SetEthIPMask(l, "255.0.0.0"); }},
        {"SetEthIPGateway", [](std::uint16_t l) { return SetEthIPGateway(l, "10.0.0.254"); }},
    };
    for (const std::uint16_t beyond : {std::uint16_t{1024}, std::uint16_t{65535}}) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(name) + " on link " + std::to_string(beyond));
            clearCause();
            EXPECT_FALSE(call(beyond));
            EXPECT_EQ(lastCause(), EINVAL);
        }
    }
    // The same read as the first one, so any difference between the two frames must come from the
    // refused calls in between.
    readAny(0, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(board.frames().back().bytes, before);
    EXPECT_EQ(board.frameCount(), 2U);
    EXPECT_TRUE(Disconnect(0));
}

// 1023 is the highest valid number, the other side of the limit that 1024 oversteps.
TEST(LinkNumbers, TheLastSlotWorksLikeAnyOther) {
    FakeBoard board;
    board.setRegister(1, 0xBEEF);
    ASSERT_TRUE(Connect(1023, "127.0.0.1", board.port()));
    bool ok = false;
    EXPECT_EQ(readAny(1023, ok), 0xBEEF);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Disconnect(1023));
}

// The slot table belongs to the process and outlives each test. The first `Disconnect` fails as
// expected only if no earlier test left link 3 connected, which is why tests here disconnect what
// they connect.
TEST(Disconnect, FailsOnALinkNeverConnectedAndOnTheSecondCall) {
    FakeBoard board;
    clearCause();
    EXPECT_FALSE(Disconnect(3));
    EXPECT_EQ(lastCause(), ENOTCONN);
    ASSERT_TRUE(Connect(3, "127.0.0.1", board.port()));
    EXPECT_TRUE(Disconnect(3));
    EXPECT_FALSE(Disconnect(3));
    // Connections are numbered from 0 in the order the board accepts them. The wait is needed
    // because the board notices a close some time after `Disconnect` has returned.
    EXPECT_TRUE(board.waitForClosed(0, 5s)) << "the board never saw the connection closed";
}

TEST(Disconnect, LeavesTheLinkUnusableEvenAfterAnotherLinkConnects) {
    FakeBoard board;
    ASSERT_TRUE(Connect(3, "127.0.0.1", board.port()));
    ASSERT_TRUE(Disconnect(3));
    // The system may give link 4 the descriptor that link 3 just released. If slot 3 still
    // remembered that number, a read on link 3 would go out over link 4's connection and succeed.
    ASSERT_TRUE(Connect(4, "127.0.0.1", board.port()));
    bool ok = true;
    clearCause();
    readAny(3, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(lastCause(), ENOTCONN);
    readAny(4, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(board.frameCount(), 1U) << "only link 4's read may reach the board";
    Disconnect(4);
}

// A Connect that failed leaves its link unconnected, not out of step: its
// commands fail without trying to connect again.
TEST(Connect, WhereNothingListensFailsAndLeavesAnUnconnectedSocket) {
    const RefusingPort nothingListens;
    clearCause();
    EXPECT_FALSE(Connect(5, "127.0.0.1", nothingListens.port()));
    EXPECT_EQ(lastCause(), ECONNREFUSED);
    bool ok = true;
    // Two rounds, because the first failed read must not change the state either. A command that
    // tried to connect again would report ECONNREFUSED instead of ENOTCONN.
    for (int i = 0; i < 2; ++i) {
        clearCause();
        readAny(5, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(lastCause(), ENOTCONN);
    }
    EXPECT_TRUE(Disconnect(5)) << "the socket of a failed connect stays in its slot until Disconnect";
    EXPECT_FALSE(Disconnect(5));
}

// Address text is checked before the slot is touched: a refused text
// leaves a connected link connected, and an empty slot empty.
TEST(Connect, RefusedAddressTextChangesNothing) {
    FakeBoard board;
    board.setRegister(1, 0xBEEF);
    ASSERT_TRUE(Connect(6, "127.0.0.1", board.port()));
    // Among these, "localhost" would need a name lookup, "127.0.0.1.5" has a part too many, and
    // 256 is above the 255 that one part can hold.
    const char* refused[] = {"not an address", "", "127.0.0.1.5", "localhost", "127.0.0.256", nullptr};
    for (const char* text : refused) {
        SCOPED_TRACE(text != nullptr ? text : "null");
        clearCause();
        EXPECT_FALSE(Connect(6, text, board.port()));
        EXPECT_EQ(lastCause(), EINVAL);
    }
    bool ok = false;
    EXPECT_EQ(readAny(6, ok), 0xBEEF);
    EXPECT_TRUE(ok) << "the link keeps its connection";
    // Still one connection: the link was not dropped and quietly opened anew for the read.
    EXPECT_EQ(board.connectionsAccepted(), 1);
    EXPECT_TRUE(Disconnect(6));
    // Now on an empty slot. Had one of these calls stored a socket, as a refused connection does,
    // the `Disconnect` below would succeed.
    for (const char* text : refused) EXPECT_FALSE(Connect(6, text, board.port()));
    clearCause();
    EXPECT_FALSE(Disconnect(6)) << "the slot is still empty";
    EXPECT_EQ(lastCause(), ENOTCONN);
}

TEST(Connect, AgainOnAConnectedLinkUsesOnlyTheNewConnectionAndClosesTheOld) {
    FakeBoard board;
    ASSERT_TRUE(Connect(2, "127.0.0.1", board.port()));
    bool ok = false;
    // The reply proves that the board has accepted the first connection, and its frame is the one
    // expected under number 0 below.
    readAny(2, ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(Connect(2, "127.0.0.1", board.port()));
    EXPECT_TRUE(board.waitForClosed(0, 5s)) << "the displaced socket was left open";
    readAny(2, ok);
    EXPECT_TRUE(ok);
    const std::vector<ReceivedFrame> frames = board.frames();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0].connection, 0);
    EXPECT_EQ(frames[1].connection, 1);
    Disconnect(2);
}

// In each round the refused connect displaces the connected socket, and the next round's `Connect`
// displaces the unconnected one left behind. The bad text changes nothing, so the loop ends with
// one unconnected socket for `Disconnect` to close.
TEST(Connect, ReconnectingManyTimesLeaksNoDescriptor) {
    FakeBoard board;
    const RefusingPort nothingListens;
    const std::size_t before = openDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(Connect(9, "127.0.0.1", board.port()));
        EXPECT_FALSE(Connect(9, "127.0.0.1", nothingListens.port()));
        EXPECT_FALSE(Connect(9, "bad", 1));
    }
    EXPECT_TRUE(Disconnect(9));
    // The board's ends of the 50 connections are descriptors of this same process, so the count
    // can return to `before` only after they are closed too.
    ASSERT_TRUE(board.waitForAllClosed(50, 5s)) << "a displaced socket was left open";
    EXPECT_EQ(openDescriptorCount(), before);
}

#if !defined(_WIN32)
// Windows has no descriptor limit to lower, and the library starts Windows
// Sockets again on every Connect, so there no socket creation can be made to fail.
TEST(Connect, WhenNoSocketCanBeCreatedTheSlotHoldsNoneAndTheOldOneIsClosed) {
    FakeBoard board;
    ASSERT_TRUE(Connect(11, "127.0.0.1", board.port()));
    bool ok = false;
    readAny(11, ok);
    ASSERT_TRUE(ok) << "a reply shows that the board has accepted the connection";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit drops to 0; keeping the hard limit lets an unprivileged process raise it
    // again. Descriptors already open go on working, so the board can still see the close.
    const rlimit noNewDescriptors{0, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &noNewDescriptors), 0);
    clearCause();
    // Result and cause are stored and the limit is restored before anything is checked, since
    // `setrlimit` could overwrite the cause and a failure report may need a descriptor.
    const bool connected = Connect(11, "127.0.0.1", board.port());
    const int cause = lastCause();
    ::setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(connected);
    EXPECT_EQ(cause, EMFILE);
    EXPECT_TRUE(board.waitForClosed(0, 5s)) << "the displaced socket is closed even so";
    clearCause();
    // Unlike a refused connection, which leaves its socket in the slot, a failed creation leaves
    // nothing to disconnect.
    EXPECT_FALSE(Disconnect(11)) << "the slot holds no socket";
    EXPECT_FALSE(Disconnect(11));
}
#endif

TEST(Connect, GivesUpAfterThreeSecondsWhenTheBoardDoesNotAccept) {
    // A listener whose backlog is full drops further connection requests
    // unanswered, as a board that has hung would.
    std::uint16_t port = 0;
    // Nobody ever calls accept on this listener; the system itself completes the first connection
    // while the backlog has room.
    const net::Socket listener = net::listenOnLoopback(port, 0);
    ASSERT_TRUE(Connect(100, "127.0.0.1", port)) << "the one connection the backlog holds";
    expectTimedOutWithinTheBound([&] { return Connect(101, "127.0.0.1", port); });
    Disconnect(100);
    Disconnect(101);
    net::closeSocket(listener);
}

TEST(Connect, SocketsAreNotInheritedByChildProcesses) {
    FakeBoard board;
    // The library does not hand out its socket, so the test finds it as the difference between two
    // snapshots. The board's accepted end may be among the new descriptors and is then held to the
    // same rule.
    const std::set<std::intptr_t> before = net::openDescriptors();
    ASSERT_TRUE(Connect(1, "127.0.0.1", board.port()));
    const std::set<std::intptr_t> after = net::openDescriptors();
    int added = 0;
    for (const std::intptr_t fd : after) {
        if (before.count(fd) != 0) continue;
        ++added;
        EXPECT_FALSE(net::inheritedByChildren(fd)) << fd;
    }
    // Without this the loop could pass by finding nothing to check.
    EXPECT_GT(added, 0);
    Disconnect(1);
}

#if !defined(_WIN32)
// Windows never gives out socket 0; the slot table's own empty state serves both.
TEST(Connect, DescriptorZeroIsAValidSocket) {
    FakeBoard board;
    board.setRegister(1, 0x0102);
    // Standard input is kept under another number. Once 0 is closed, the next socket made gets it,
    // because POSIX hands out the lowest free descriptor.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    ASSERT_TRUE(Connect(0, "127.0.0.1", board.port()));
    const bool gotDescriptorZero = ::fcntl(0, F_GETFD) != -1;
    bool ok = false;
    const std::uint16_t value = readAny(0, ok);
    // Must come before standard input is put back: `dup2` would otherwise close the library's
    // socket unnoticed, and `Disconnect` would then close the restored input.
    const bool disconnected = Disconnect(0);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    EXPECT_TRUE(gotDescriptorZero);
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, 0x0102);
    EXPECT_TRUE(disconnected);
}
#endif

// The 1024 links and their board ends need 2048 descriptors in this one process, while `select`
// commonly handles only numbers below 1024. Code that waited with it would fail on the later
// links.
TEST(Connect, AllLinksAtOnceWithDescriptorsBeyondSelectsLimit) {
#if !defined(_WIN32)
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 4096) GTEST_SKIP() << "descriptor limit too low for 1024 links and their board ends";
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
#endif

    FakeBoard board;
    for (std::uint16_t linkIndex = 0; linkIndex < 1024; ++linkIndex) {
        // A new value for each link, so that a reply left over from the link before would not
        // match.
        board.setRegister(1, linkIndex);
        ASSERT_TRUE(Connect(linkIndex, "127.0.0.1", board.port())) << linkIndex;
        bool ok = false;
        ASSERT_EQ(readAny(linkIndex, ok), linkIndex);
        ASSERT_TRUE(ok);
    }
    std::set<int> connectionsSeen;
    for (const ReceivedFrame& frame : board.frames()) connectionsSeen.insert(frame.connection);
    // As many distinct connections as links: no two slots shared a socket.
    EXPECT_EQ(connectionsSeen.size(), 1024U);
    for (std::uint16_t linkIndex = 0; linkIndex < 1024; ++linkIndex) EXPECT_TRUE(Disconnect(linkIndex));
}

}  // namespace
}  // namespace boardtest

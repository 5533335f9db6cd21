// What boardctl refuses, and how it reports a board that fails: tested against
// the scripted fake board, which shows whether anything reached it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "boardctl_run.h"
#include "fake_board.h"
#include "temp_folder.h"

namespace boardctltest {
namespace {

using boardtest::Answer;
using boardtest::FakeBoard;

constexpr int exitBoardFailure = 1;
constexpr int exitUsage = 2;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> repeated(std::string text, std::size_t count) { return std::vector<std::string>(count, text); }

std::vector<std::string> concat(std::vector<std::string> front, const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// A folder of this run's own: two runs at once, by one user or two, never
// share a file.
std::string scratch() {
    static const boardtest::TempFolder folder;
    return folder.path.string() + "/";
}

std::string fileOfSize(const std::string& name, std::size_t size) {
    const std::string path = scratch() + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
}

struct Refusal {
    std::vector<std::string> arguments;
    std::string message;  // the whole line that boardctl prints after "boardctl: "
};

std::vector<Refusal> refusals() {
    return {
        {{"frobnicate"},
         "unknown command 'frobnicate'; the commands are reg port supply noise monitor metrics eeprom i2c module net "
         "qualify version"},
        {{"reg", "frob"}, "unknown command 'frob' after reg; the commands are read write"},
        {{"eeprom"}, "a command is missing after eeprom; the commands are read write dump load"},
        {{"reg", "read", "-1"}, "REG: '-1' is not a number (decimal, or hexadecimal with 0x)"},
        {{"reg", "read", "0x"}, "REG: '0x' is not a number (decimal, or hexadecimal with 0x)"},
        {{"reg", "read", "99999999999999999999999"}, "REG: 99999999999999999999999 is above 2047"},
        // Bits above 10 of the number would name another bank, or make the read a write.
        {{"reg", "read", "2048"}, "REG: 2048 is above 2047"},
        {{"reg", "write", "0x8000", "1"}, "REG: 0x8000 is above 2047"},
        {{"reg", "read"}, "REG: not given; see 'boardctl reg read --help'"},
        {{"reg", "read", "39", "40"}, "one argument too many: '40'; see 'boardctl reg read --help'"},
        {{"reg", "read", "39", "40", "41"}, "2 arguments too many: '40' '41'; see 'boardctl reg read --help'"},
        {{"reg", "read", "39", "--bogus"}, "unknown option '--bogus'; see 'boardctl reg read --help'"},
        {{"reg", "read", "39", "--bank"}, "--bank: no value given; see 'boardctl reg read --help'"},
        {{"reg", "read", "39", "--bank", "1", "--bank", "2"}, "--bank: given more than once"},
        {{"reg", "write", "2", "65536"}, "VALUE: 65536 is above 65535"},
        {{"reg", "read", "2", "--bank", "16"}, "--bank: 16 is above 15"},
        {{"port", "set", "0x10000"}, "VALUE: 0x10000 is above 65535"},
        {{"supply", "set", "3.3"},
         "VALUE: '3.3' is not a whole number: the supply is set in 10 mV steps (330 for 3.30 V)"},
        {{"supply", "select", "3"}, "SELECTION: 3 is above 2"},
        {{"noise"}, "noise: give --amplitude, --frequency or both"},
        {{"noise", "--frequency", "0x100000000"}, "--frequency: 0x100000000 is above 4294967295"},
        {{"monitor", "--count", "2"}, "--count: only with --watch"},
        {{"monitor", "--watch", "0"}, "--watch: 0 is below 0.01 s"},
        {{"monitor", "--watch", "86401"}, "--watch: 86401 is above 86400 s"},
        {{"monitor", "--watch", "soon"}, "--watch: 'soon' is not a duration such as 300ms, 2s or 1.5 (s)"},
        {{"monitor", "--watch", "nan"}, "--watch: 'nan' is not a duration such as 300ms, 2s or 1.5 (s)"},
        {{"monitor", "--watch", "5ms"}, "--watch: 5ms is below 0.01 s"},
        {{"monitor", "--watch", "2 s"}, "--watch: '2 s' is not a duration such as 300ms, 2s or 1.5 (s)"},
        {{"monitor", "--watch", "1", "--deadline", "86401s"}, "--deadline: 86401s is above 86400 s"},
        {{"eeprom", "write", "0", "256"}, "BYTE: 256 is above 255"},
        {{"eeprom", "write", "0xffff", "1", "2"}, "BYTE: 2 bytes from 0xffff run past the end of the 64 KiB EEPROM"},
        {{"eeprom", "write", "0xffff", "--file", fileOfSize("two.bin", 2)},
         "--file: '" + scratch() + "two.bin' holds more than 1 bytes"},
        {{"eeprom", "write", "0", "--file", fileOfSize("empty.bin", 0)},
         "eeprom write: give BYTE... or --file FILE with at least one byte"},
        {{"eeprom", "write", "0", "1", "--file", fileOfSize("one.bin", 1)}, "BYTE and --file: give one or the other"},
        {{"eeprom", "read", "0", "0"}, "COUNT: 0 bytes; give at least 1"},
        {{"eeprom", "read", "0x8000", "0x8001"},
         "COUNT: 32769 bytes from 0x8000 run past the end of the 64 KiB EEPROM"},
        {{"eeprom", "load", fileOfSize("short.bin", 1000)},
         "FILE: '" + scratch() + "short.bin' holds 1000 bytes; an EEPROM image holds exactly 65536"},
        {{"eeprom", "dump", "/nonexistent/dir/image.bin"},
         "FILE: cannot create a file beside /nonexistent/dir/image.bin: No such file or directory"},
        {{"i2c", "read", "0x100", "0", "1"}, "DEVICE: 0x100 is above 255"},
        {{"i2c", "read", "0x50", "256", "1"}, "OFFSET: 256 is above 255"},
        {{"i2c", "read", "0x50", "0", "256"}, "COUNT: 256 is above 255"},
        {{"i2c", "write", "0x50", "0", "1", "--last-flag", "0x1ff"}, "--last-flag: 0x1ff is above 255"},
        {concat({"i2c", "write", "0x50", "0"}, repeated("7", 256)),
         "BYTE: 256 bytes given; an I2C write takes at most 255"},
        {{"i2c", "write", "0x50", "0", "--file", fileOfSize("long.bin", 256)},
         "--file: '" + scratch() + "long.bin' holds more than 255 bytes"},
        {{"i2c", "write", "0x50", "0", "1", "--file", fileOfSize("one.bin", 1)},
         "BYTE and --file: give one or the other"},
        {{"i2c", "write", "0x50", "0"}, "i2c write: give BYTE... or --file FILE with at least one byte"},
        {{"net", "set", "--ip", "1.2.3"}, "--ip: '1.2.3' is not a dotted quad such as 192.168.1.10"},
        {{"net", "set", "--ip", "abcd"}, "--ip: 'abcd' is not a dotted quad such as 192.168.1.10"},
        {{"net", "set", "--mask", "255.255.255.256"},
         "--mask: '255.255.255.256' is not a dotted quad such as 192.168.1.10"},
        {{"net", "set", "--gateway", "1.2.3.4.5"}, "--gateway: '1.2.3.4.5' is not a dotted quad such as 192.168.1.10"},
        {{"net", "set", "--ip", "1.2.3.0004"}, "--ip: '1.2.3.0004' is not a dotted quad such as 192.168.1.10"},
        {{"net", "set"}, "net set: give --ip, --mask or --gateway"},
        {{"--timeout", "0", "port", "get"}, "--timeout: 0 is below 1 ms"},
        {{"--timeout", "600001", "port", "get"}, "--timeout: 600001 is above 600000 ms"},
        {{"--timeout", "601s", "port", "get"}, "--timeout: 601s is above 600000 ms"},
        {{"--timeout", "2x", "port", "get"}, "--timeout: '2x' is not a duration such as 300ms, 2s or 1.5 (ms)"},
    };
}

TEST(BoardctlRefusals, BadInputIsRefusedByNameWithStatus2AndNothingReachesTheBoard) {
    FakeBoard board;
    for (const Refusal& refusal : refusals()) {
        SCOPED_TRACE(testing::PrintToString(refusal.arguments));
        const ProgramResult result = boardctl(onBoard(loopback(board.port()), refusal.arguments));
        EXPECT_EQ(result.exitStatus, exitUsage);
        EXPECT_EQ(result.err, "boardctl: " + refusal.message + "\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(board.connectionsAccepted(), 0);
}

// A boards file is a regular file of at most 1 MiB, or standard input:
// /dev/zero once took 500 MB and ended in bad_alloc, a FIFO or /dev/urandom
// hung, and a folder gave the C++ library's own words.
TEST(BoardctlRefusals, BoardsFileThatIsNotARegularFileOfAtMostAMebibyte) {
    FakeBoard board;
    const std::string fifo = scratch() + "boards.fifo";
    ASSERT_TRUE(::mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
    const std::string large = fileOfSize("large.txt", (1 << 20) + 1);
    struct Case {
        std::string file;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {scratch(), "", "--boards-file: '" + scratch() + "': it is a folder, not a regular file"},
        {fifo, "", "--boards-file: '" + fifo + "': it is a FIFO, not a regular file"},
        {"/dev/zero", "", "--boards-file: '/dev/zero': it is a device, not a regular file"},
        {"/dev/urandom", "", "--boards-file: '/dev/urandom': it is a device, not a regular file"},
        {scratch() + "none.txt", "",
         "--boards-file: '" + scratch() + "none.txt': cannot read it: No such file or directory"},
        {large, "", "--boards-file: '" + large + "' is larger than 1 MiB, more than any list of boards needs"},
        {"-", std::string((1 << 20) + 1, '#'),
         "--boards-file: standard input is larger than 1 MiB, more than any list of boards needs"},
        // Read, and then refused for what it says.
        {"-", loopback(board.port()) + "\n", "--board: '" + loopback(board.port()) + "' is named twice"},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.file);
        const ProgramResult result = boardctl(
            onBoard(loopback(board.port()), {"--boards-file", refused.file, "port", "get"}), {}, refused.input);
        EXPECT_EQ(result.exitStatus, exitUsage);
        EXPECT_EQ(result.err, "boardctl: " + refused.message + "\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(board.connectionsAccepted(), 0);
}

// What makes no sense for several boards at once is refused before any of
// them is connected.
TEST(BoardctlRefusals, CommandsThatNeedOneBoardOrAFilePerBoardAreRefusedForSeveral) {
    FakeBoard first;
    FakeBoard second;
    const std::vector<std::string> two{"--board", loopback(first.port()), "--board", loopback(second.port())};
    const std::string image = fileOfSize("image.bin", 65536);
    const std::vector<Refusal> several{
        {{"net", "set", "--ip", "10.0.0.2"},
         "net set: one board at a time: every board named would get the same settings"},
        {{"eeprom", "dump", scratch() + "image.bin"},
         "FILE: with several boards, FILE must contain {board}, which becomes each board's HOST_PORT"},
        {{"eeprom", "load", image},
         "FILE: with several boards, FILE must contain {board}, which becomes each board's HOST_PORT"},
        {{"eeprom", "load", scratch() + "{board}.bin"},
         "FILE: cannot read '" + scratch() + "127.0.0.1_" + std::to_string(first.port()) +
             ".bin': No such file or directory"},
        {{"--jobs", "0", "port", "get"}, "--jobs: 0 boards at once; give at least 1"},
        {{"--json", "monitor", "--csv"}, "--csv and --json: give one or the other"},
        {{"--board", loopback(first.port()), "port", "get"},
         "--board: '" + loopback(first.port()) + "' is named twice"},
    };
    for (const Refusal& refusal : several) {
        SCOPED_TRACE(testing::PrintToString(refusal.arguments));
        const ProgramResult result = boardctl(concat(two, refusal.arguments));
        EXPECT_EQ(result.exitStatus, exitUsage);
        EXPECT_EQ(result.err, "boardctl: " + refusal.message + "\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(first.connectionsAccepted() + second.connectionsAccepted(), 0);
}

// Each of these is refused before any name is looked up: none would need a
// name server.
TEST(BoardctlRefusals, BoardAddressMustBeAHostAndAPort) {
    const std::string why =
        "' is not HOST:PORT with HOST a host name or dotted quad and PORT 1 to 65535, such as 127.0.0.1:5000";
    for (const std::string bad : {"bad name!:5000", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:",
                                  "1.2.3:4", "-board:5000", "board..local:5000", ":5000", "local_host:5000"}) {
        SCOPED_TRACE(bad);
        const ProgramResult fromOption = boardctl({"--board", bad, "reg", "read", "39"});
        EXPECT_EQ(fromOption.exitStatus, exitUsage);
        EXPECT_EQ(fromOption.err, "boardctl: --board: '" + bad + why + "\n");
        const ProgramResult fromEnvironment = boardctl({"reg", "read", "39"}, {"BOARDCTL_BOARD=" + bad});
        EXPECT_EQ(fromEnvironment.exitStatus, exitUsage);
        EXPECT_EQ(fromEnvironment.err, "boardctl: --board: '" + bad + why + "\n");
    }
    const ProgramResult none = boardctl({"reg", "read", "39"});
    EXPECT_EQ(none.exitStatus, exitUsage);
    EXPECT_EQ(none.err, "boardctl: --board: no board given; use --board HOST:PORT or set BOARDCTL_BOARD\n");
}

TEST(BoardctlRefusals, BoardComesFromTheEnvironmentOrTheOptionAnywhereOnTheLine) {
    FakeBoard board;
    const ProgramResult fromEnvironment =
        boardctl({"reg", "write", "2", "0x1234"}, {"BOARDCTL_BOARD=" + loopback(board.port())});
    EXPECT_EQ(fromEnvironment.exitStatus, 0) << fromEnvironment.err;
    EXPECT_EQ(board.registerValue(2), 0x1234);
    const ProgramResult optionAfterCommand =
        boardctl({"reg", "write", "2", "4321", "--board", loopback(board.port())}, {"BOARDCTL_BOARD=127.0.0.1:1"});
    EXPECT_EQ(optionAfterCommand.exitStatus, 0) << optionAfterCommand.err;
    EXPECT_EQ(board.registerValue(2), 4321);
}

TEST(BoardctlRefusals, VersionAndHelpNeedNoBoard) {
    for (const char* asked : {"version", "--version"}) {
        const ProgramResult version = boardctl({asked});
        EXPECT_EQ(version.exitStatus, 0) << asked;
        EXPECT_EQ(version.out, "boardctl 1.0.0, boardlink interface revision 4096 (0x1000)\n") << asked;
    }
    const ProgramResult json = boardctl({"version", "--json"});
    EXPECT_EQ(json.exitStatus, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out), (nlohmann::json{{"boardctl", "1.0.0"}, {"api_revision", 4096}}));
    const ProgramResult help = boardctl({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Exit status: 0 success, 1 the board or the connection failed, 2 usage error"),
              std::string::npos);
}

struct BoardFault {
    Answer answer;
    std::vector<std::string> arguments;
    std::string message;
};

TEST(BoardctlFailures, AFailingBoardGivesOneLineNamingTheOperationAndTheCauseWithStatus1) {
    const std::vector<BoardFault> faults{
        {Answer::silence(), {"reg", "read", "39"}, "read register 39: timed out (no reply within 3 s)"},
        {Answer::close(), {"reg", "write", "53", "330"}, "write register 53: connection closed by the board"},
        {Answer::close(), {"monitor"}, "read VCC: connection closed by the board"},
        {Answer::close(), {"eeprom", "read", "0x0123"}, "read EEPROM byte 0x0123: connection closed by the board"},
        {Answer::close(),
         {"i2c", "read", "0xa0", "0", "4"},
         "I2C read from device 0xa0: connection closed by the board"},
        {Answer::close(),
         {"net", "set", "--ip", "10.0.0.2"},
         "set board address to 10.0.0.2: connection closed by the board"},
    };
    for (const BoardFault& fault : faults) {
        SCOPED_TRACE(fault.message);
        FakeBoard board;
        board.script(fault.answer);
        const auto started = std::chrono::steady_clock::now();
        const ProgramResult result = boardctl(onBoard(loopback(board.port()), fault.arguments));
        EXPECT_EQ(result.exitStatus, exitBoardFailure);
        EXPECT_EQ(result.err, "boardctl: " + fault.message + "\n");
        EXPECT_EQ(result.out, "");
        if (fault.answer.pieces.empty() && fault.answer.then == Answer::Then::stayOpen) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        }
    }
}

// --timeout sets the library's reply bound (and its connect bound) for the
// run, over what the environment says; the message tells the bound.
TEST(BoardctlFailures, TimeoutBoundsTheWaitForASilentBoard) {
    // A bare number is milliseconds; a unit may say so or give seconds.
    for (const char* timeout : {"200", "200ms", "0.2s"}) {
        SCOPED_TRACE(timeout);
        FakeBoard board;
        board.script(Answer::silence());
        const auto started = std::chrono::steady_clock::now();
        const ProgramResult result =
            boardctl(onBoard(loopback(board.port()), {"--timeout", timeout, "reg", "read", "39"}),
                     {"BOARDLINK_REPLY_TIMEOUT_MS=5000", "BOARDLINK_CONNECT_TIMEOUT_MS=5000"});
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.exitStatus, exitBoardFailure);
        EXPECT_EQ(result.err, "boardctl: read register 39: timed out (no reply within 200 ms)\n");
        EXPECT_GE(elapsed, std::chrono::milliseconds(200));
        EXPECT_LT(elapsed, std::chrono::seconds(2));
    }
}

TEST(BoardctlFailures, NothingListeningIsConnectionRefused) {
    const boardtest::RefusingPort nothingListens;
    const std::string board = loopback(nothingListens.port());
    const ProgramResult result = boardctl(onBoard(board, {"port", "get"}));
    EXPECT_EQ(result.exitStatus, exitBoardFailure);
    EXPECT_EQ(result.err, "boardctl: connect " + board + ": connection refused\n");
}

}  // namespace
}  // namespace boardctltest

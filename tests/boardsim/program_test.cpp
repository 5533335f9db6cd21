// The boardsim program: options, startup line, signals, EEPROM files.
#include <arpa/inet.h>
#include <boardlink.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boardsim_program.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using boardtest::lineCount;
using boardtest::Listener;
using boardtest::portsOf;
using boardtest::Program;
using boardtest::unprivilegedUser;
using boardtest::User;
using Clock = std::chrono::steady_clock;

// Where boardsim listens when no --listen is given, and so the address expected in most ready
// lines.
constexpr const char* loopback = "127.0.0.1";

struct BadOptions {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::vector<std::string> arguments;
    std::string named;  // what the error line must mention
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const BadOptions& options, std::ostream* out) { *out << options.name; }

class ProgramRefuses : public testing::TestWithParam<BadOptions> {};

TEST_P(ProgramRefuses, BadOptionsWithOneLineAndStatusTwo) {
    Program program(GetParam().arguments);
    // Status 2 stands for a setup the user has to mend; a port that turns out to be taken gives 1
    // instead.
    ASSERT_EQ(program.exitStatus(), 2);
    const std::string errors = program.allErrors();
    EXPECT_EQ(lineCount(errors), 1u) << errors;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the prefix.
    EXPECT_EQ(errors.rfind("boardsim: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(GetParam().named), std::string::npos) << errors;
    // Nothing on standard output: a script that waits there for the ready line must not see
    // anything else.
    EXPECT_EQ(program.allOutput(), "");
}

// Where the port is not itself on trial, a row gives a usable one, so that the option it names is
// the only thing wrong. Port 65535 is fine for one board, but a second would need 65536. The
// addresses 0xA0 and 0xA1 differ only in the read/write bit and so mean one device.
const BadOptions badOptions[] = {
    BadOptions{"MissingPort", {}, "--port is required"},
    BadOptions{"PortNotANumber", {"--port", "abc"}, "--port"},
    BadOptions{"PortTooHigh", {"--port", "70000"}, "--port"},
    BadOptions{"NoBoards", {"--port", "0", "--boards", "0"}, "--boards"},
    BadOptions{"BoardsBeyondTheLastPort", {"--port", "65535", "--boards", "2"}, "--boards"},
    BadOptions{"UnknownOption", {"--port", "0", "--bogus"}, "--bogus"},
    BadOptions{"ListenOnAName", {"--port", "0", "--listen", "example.com"}, "--listen"},
    BadOptions{"NegativeSeed", {"--port", "0", "--seed", "-1"}, "--seed"},
    BadOptions{"MissingEepromDir", {"--port", "0", "--eeprom-dir", "/nonexistent/boardsim"}, "--eeprom-dir"},
    BadOptions{"FaultOnAMissingBoard", {"--port", "0", "--fault", "1:delay=5"}, "--fault '1:delay=5'"},
    BadOptions{"FaultWithoutANumber", {"--port", "0", "--fault", "delay=soon"}, "--fault 'delay=soon'"},
    BadOptions{"UnknownFault", {"--port", "0", "--fault", "explode"}, "--fault 'explode'"},
    BadOptions{"LoadNotANumber", {"--port", "0", "--load", "lots"}, "--load 'lots'"},
    BadOptions{"TwoI2cDevicesAtOneAddress", {"--port", "0", "--i2c-devices", "0xA0,0xA1"}, "--i2c-devices"},
    BadOptions{"ControlPortTooHigh", {"--port", "0", "--control", "70000"}, "--control"},
    BadOptions{"KeepAliveWithTwoFields", {"--port", "0", "--keepalive", "10,2"}, "--keepalive '10,2'"},
    BadOptions{"KeepAliveWithFourFields", {"--port", "0", "--keepalive", "10,2,3,4"}, "--keepalive '10,2,3,4'"},
    BadOptions{"KeepAliveOfZeroSeconds", {"--port", "0", "--keepalive", "0,2,3"}, "--keepalive '0,2,3'"},
    BadOptions{"KeepAliveAboveAnHour", {"--port", "0", "--keepalive", "3601,2,3"}, "--keepalive '3601,2,3'"},
    BadOptions{"KeepAliveNotANumber", {"--port", "0", "--keepalive", "soon"}, "--keepalive 'soon'"},
};

INSTANTIATE_TEST_SUITE_P(Options, ProgramRefuses, testing::ValuesIn(badOptions),
                         [](const testing::TestParamInfo<BadOptions>& test) { return test.param.name; });

TEST(Program, ReadyLineNamesEveryBoardAndTheBoardsAnswer) {
    Program program({"--port", "0", "--boards", "3"});
    // An optional: without a line there is nothing to take ports from, hence the ASSERT before it
    // is used.
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(*line, std::regex("boardsim ready:( 127\\.0\\.0\\.1:[0-9]+){3}"))) << *line;
    // The ports come in the order of the boards, which is what lets the loops below use the
    // board's number as the index.
    const auto ports = portsOf(*line, loopback);
    ASSERT_EQ(ports.size(), 3u);
    // A set drops duplicates, so a size of 3 means that each board has a port of its own.
    EXPECT_EQ(std::set(ports.begin(), ports.end()).size(), 3u);
    // Every board gets its own value, 100 to 102, before the first is read back. Boards that
    // shared their registers, or a mixed-up order of ports, would then show in the second loop.
    for (std::uint16_t board = 0; board < 3; ++board) {
        ASSERT_TRUE(Connect(board, loopback, ports[board]));
        ASSERT_TRUE(SetPort(board, 0, static_cast<std::uint16_t>(100 + board)));
    }
    for (std::uint16_t board = 0; board < 3; ++board) {
        std::uint16_t value = 0;
        ASSERT_TRUE(GetPort(board, 0, &value));
        EXPECT_EQ(value, 100 + board);
        Disconnect(board);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    // The ready line is all that may appear on standard output over the whole run, the stop
    // included.
    EXPECT_EQ(program.allOutput(), *line + "\n");
    EXPECT_EQ(program.allErrors(), "");
}

TEST(Program, VersionNeedsNoOtherOption) {
    // Run without --port, which is otherwise required, so the version must be handled before that
    // check.
    Program program({"--version"});
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), "boardsim 1.0.0\n");
    EXPECT_EQ(program.allErrors(), "");
}

// The parameter is the number of the signal to send.
class ProgramStops : public testing::TestWithParam<int> {};

TEST_P(ProgramStops, CleanlyOnTheSignal) {
    Program program({"--port", "0", "--boards", "2"});
    // Waits for the ready line first: a signal sent earlier could arrive before the program has
    // set up its handling and would then simply kill it.
    ASSERT_TRUE(program.firstLine());
    program.signal(GetParam());
    EXPECT_EQ(program.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStops, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& test) {
                             // Names the two signals listed above; another one added there needs a
                             // name here, or it would be called Sigterm too.
                             return test.param == SIGINT ? "Sigint" : "Sigterm";
                         });

TEST(Program, BoardsTakeConsecutivePorts) {
    // Below the range that the system hands out to outgoing connections, a
    // pair of free ports is found by trying: another program may hold one.
    std::mt19937 random(std::random_device{}());
    std::string errors;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Gives 20000 to 29999, so the second board's port is at most 30000, below the 32768 where
        // Linux by default starts its outgoing ports.
        const auto first = static_cast<std::uint16_t>(20000 + random() % 10000);
        Program program({"--port", std::to_string(first), "--boards", "2"});
        const auto line = program.firstLine();
        // No ready line means that this pair was not free, or that something else went wrong. The
        // error text is kept for the final message, so the latter is not hidden behind ten
        // attempts.
        if (!line) {
            errors = program.allErrors();
            continue;
        }
        EXPECT_EQ(*line,
                  "boardsim ready: 127.0.0.1:" + std::to_string(first) + " 127.0.0.1:" + std::to_string(first + 1));
        // One success is enough; the failure below is reached only when all ten attempts gave no
        // ready line.
        return;
    }
    FAIL() << "found no two free consecutive ports; last: " << errors;
}

TEST(Program, TakenPortIsReportedAsSuch) {
    // Holds its port until the end of the test, so boardsim meets it as taken for certain.
    Listener taken;
    Program program({"--port", std::to_string(taken.port)});
    // Status 1, not 2: the options are in order, and the failure comes only from the state of the
    // machine.
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(program.allErrors(),
              "boardsim: port " + std::to_string(taken.port) + " on 127.0.0.1 is already in use (board 0)\n");
    EXPECT_EQ(program.allOutput(), "");
}

TEST(Program, ListensOnTheAddressItIsGiven) {
    Program program({"--port", "0", "--listen", "127.0.0.2"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    // Looks for ports behind the given address, so the one port found also shows that the ready
    // line names that address and not the default.
    const auto ports = portsOf(*line, "127.0.0.2");
    ASSERT_EQ(ports.size(), 1u) << *line;
    ASSERT_TRUE(Connect(0, "127.0.0.2", ports[0]));
    std::uint16_t value = 1;
    EXPECT_TRUE(GetPort(0, 0, &value));
    Disconnect(0);
}

// The endpoint never listens where the boards do unless that is 127.0.0.1:
// it steers the boards and writes their EEPROM files.
TEST(Program, ControlEndpointIsOn127001WhateverListenSays) {
    Program program({"--port", "0", "--boards", "2", "--listen", "127.0.0.2", "--control", "0"});
    // The ready line comes first and the control line second; the checks below rely on that order.
    const auto lines = program.lines(2);
    ASSERT_TRUE(lines) << program.allErrors();
    EXPECT_TRUE(std::regex_match(lines->at(0), std::regex("boardsim ready:( 127\\.0\\.0\\.2:[0-9]+){2}")))
        << lines->at(0);
    // The match refers to the text of the second line instead of copying it, so lines must stay
    // alive and unchanged until the port has been taken from it.
    std::smatch control;
    ASSERT_TRUE(
        std::regex_match(lines->at(1), control, std::regex("boardsim control: http://127\\.0\\.0\\.1:([0-9]+)")))
        << lines->at(1);
    const int controlPort = std::stoi(control[1]);
    httplib::Client client(loopback, controlPort);
    // Changes board 1 only; its new temperature is then read through the library, which shows that
    // the endpoint steers the same board that listens on the other address.
    const auto changed = client.Patch("/boards/1", R"({"temperature": 70})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
    // The result of a request converts to false when no response came at all, so this asks that
    // nobody answers there, not merely that the request is refused.
    EXPECT_FALSE(httplib::Client("127.0.0.2", controlPort).Get("/boards"));

    // The library's board number is only its name for the connection: its board 0 is linked to the
    // second port, which is boardsim's board 1.
    ASSERT_TRUE(Connect(0, "127.0.0.2", portsOf(lines->at(0), "127.0.0.2").at(1)));
    double reading = 0;
    EXPECT_TRUE(Get_temperature(0, 0, &reading));
    EXPECT_EQ(reading, 70.0);
    Disconnect(0);
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), lines->at(0) + "\n" + lines->at(1) + "\n");
}

TEST(Program, TakenControlPortIsReportedAsSuch) {
    Listener taken;
    // The board's port is left to the system, so only the control port can fail.
    Program program({"--port", "0", "--control", std::to_string(taken.port)});
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(program.allErrors(),
              "boardsim: control port " + std::to_string(taken.port) + " on 127.0.0.1 is already in use\n");
    // The ready line must not be printed before the control endpoint has its port as well;
    // otherwise a script would go on with a program that is about to exit.
    EXPECT_EQ(program.allOutput(), "");
}

TEST(Program, TraceGoesToStandardError) {
    Program program({"--port", "0", "--trace"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
    std::uint16_t value = 0;
    ASSERT_TRUE(GetPort(0, 0, &value));
    Disconnect(0);
    program.signal(SIGTERM);
    // The trace is examined only after the program has ended, when nothing more can be added to
    // it.
    ASSERT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), *line + "\n");
    const std::string trace = program.allErrors();
    // Each request is traced with an arrow towards the board and each reply with one away from it.
    // Connections are counted from 1, boards and registers from 0.
    EXPECT_NE(trace.find("board 0 conn 1 <- register read bank 0 reg 2 (Port)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("board 0 conn 1 -> 3 bytes: f0 00 00\n"), std::string::npos) << trace;
}

TEST(Program, FaultsAndSettingsFromTheCommandLine) {
    // The number before the colon selects the board. Each board gets settings that the other does
    // not, so the checks also show that none of them spills over.
    Program program(
        {"--port", "0", "--boards", "2", "--fault", "1:close-after=1", "--load", "0:250", "--temperature", "1:40"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    const auto ports = portsOf(*line, loopback);
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_TRUE(Connect(0, loopback, ports[0]));
    ASSERT_TRUE(Connect(1, loopback, ports[1]));

    double reading = 0;
    // The power goes on before the current is read, as a board that is off would not show its
    // load.
    ASSERT_TRUE(SetPower(0, 0, 1));
    ASSERT_TRUE(GetCurrent_sens(0, 0, &reading));
    EXPECT_EQ(reading, 250.0);
    ASSERT_TRUE(Get_temperature(0, 0, &reading));
    // The default temperature: the 40 degrees were meant for board 1 alone.
    EXPECT_EQ(reading, 25.0);

    // This is the single frame that board 1 allows on the first connection, so the EEPROM read
    // below has to start on a new one.
    ASSERT_TRUE(Get_temperature(1, 0, &reading));
    EXPECT_EQ(reading, 40.0);
    // Board 1 closes every connection after one frame: an EEPROM read, two
    // frames, meets the close between them (a connection that the board
    // closed while the link was idle is connected again first).
    std::uint8_t byte = 0;
    EXPECT_FALSE(EEPROM_Read(1, 0, 0x0040, &byte));
    // Compared directly after the failed call, before another library or system call can overwrite
    // errno.
    EXPECT_EQ(errno, ECONNRESET);
    Disconnect(0);
    Disconnect(1);
}

TEST(Program, EepromIsSavedOnTheStopSignalAndLoadedAgain) {
    // Declared before both programs, so it outlives them and carries the EEPROM file from one run
    // to the next.
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::vector<std::string> arguments{"--port", "0", "--eeprom-dir", folder.path.string()};
    {
        // The inner scope ends the first program before the second one starts on the same folder.
        Program program(arguments);
        const auto line = program.firstLine();
        ASSERT_TRUE(line);
        ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0x0100, 0x6B));
        Disconnect(0);
        program.signal(SIGTERM);  // before the delayed save would have run
        ASSERT_EQ(program.exitStatus(), 0);
    }
    Program program(arguments);
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
    std::uint8_t byte = 0;
    // The value can only come from the file, since the process that took the write is gone.
    ASSERT_TRUE(EEPROM_Read(0, 0, 0x0100, &byte));
    EXPECT_EQ(byte, 0x6B);
    Disconnect(0);
}

// Killed during its saves, boardsim leaves each file whole, as some save
// left it, and a save cut short leaves its temporary file beside it: the
// next start removes those of its own boards, and only those, says so,
// and serves what the last save left.
TEST(Program, AfterAKillDuringSavesTheNextStartTidiesUpAndLoadsTheLastSave) {
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::vector<std::string> arguments{"--port", "0", "--boards", "2", "--eeprom-dir", folder.path.string()};
    // The file's number is the board's, padded to four digits; board 1 is the one written to
    // below.
    const std::filesystem::path saved = folder.path / "board-0001.eeprom";
    {
        Program program(arguments);
        const auto line = program.firstLine();
        ASSERT_TRUE(line);
        ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(1)));
        // Each change is saved 200 ms after it: saves run while changes go on.
        for (int value = 1; value <= 60; ++value) {
            // Sixty writes with 10 ms between them take at least 600 ms, three times the delay of
            // a save. Every value differs, so the byte found later tells which write the last save
            // caught.
            ASSERT_TRUE(EEPROM_Write(0, 0, 0, static_cast<std::uint8_t>(value)));
            std::this_thread::sleep_for(10ms);
        }
        Disconnect(0);
        // On a slow machine the first save may still be pending after the loop, and a kill before
        // it would leave no file to check.
        const auto deadline = Clock::now() + 10s;
        while (!std::filesystem::exists(saved) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(saved));
        // SIGKILL cannot be caught, so the save that a normal stop makes does not happen.
        program.signal(SIGKILL);
        // A death by signal is reported as a shell does it, 128 plus the signal's number: 128 + 9
        // = 137 here.
        ASSERT_EQ(program.exitStatus(), 128 + SIGKILL);
    }
    const auto plant = [&folder](const std::string& name) { std::ofstream(folder.path / name) << "left"; };
    // What a save cut short leaves, and names that only look like it.
    const std::vector<std::string> leftovers{"board-0001.eeprom.Ab3dE5fG", "board-0000.eeprom.00000000"};
    // Each name misses the pattern in one way: board 2 is not served with two boards, then come
    // nine characters instead of eight, a hyphen among them, a board number without padding, and
    // an unrelated file.
    const std::vector<std::string> others{"board-0002.eeprom.Ab3dE5fG", "board-0001.eeprom.Ab3dE5fG9",
                                          "board-0001.eeprom.Ab3d-5fG", "board-1.eeprom.Ab3dE5fG", "notes.txt"};
    for (const auto& name : leftovers) plant(name);
    for (const auto& name : others) plant(name);
    // This folder and the link after it have names that fit the pattern, but only regular files
    // may be removed, so both must survive.
    std::filesystem::create_directory(folder.path / "board-0000.eeprom.Folder00");
    std::filesystem::create_symlink(folder.path / "notes.txt", folder.path / "board-0000.eeprom.SymLink0");
    // Read before the second start, so that the comparison uses what the killed program left and
    // not something written since.
    std::ifstream file(saved, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_EQ(content.size(), 65536u);
    // May be less than 60, as the kill can come before the last change is saved; whichever value
    // it is, the next start has to serve it.
    const auto last = static_cast<std::uint8_t>(content[0]);
    EXPECT_GE(last, 1);
    EXPECT_LE(last, 60);

    Program program(arguments);
    const auto line = program.firstLine();
    ASSERT_TRUE(line) << program.allErrors();
    ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(1)));
    std::uint8_t byte = 0;
    EXPECT_TRUE(EEPROM_Read(0, 0, 0, &byte));
    EXPECT_EQ(byte, last);
    Disconnect(0);
    program.signal(SIGTERM);
    ASSERT_EQ(program.exitStatus(), 0);
    const std::string errors = program.allErrors();
    for (const auto& name : leftovers) {
        EXPECT_NE(errors.find("boardsim: removed " + (folder.path / name).string() +
                              ", left by a save that did not finish\n"),
                  std::string::npos)
            << errors;
        EXPECT_FALSE(std::filesystem::exists(folder.path / name)) << name;
    }
    // Whatever the kill left is gone too; everything else is still there.
    std::set<std::string> left;
    // Collects the bare names of everything in the folder, so that a file too many shows as well
    // as one that is missing.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) left.insert(entry.path().filename());
    std::set<std::string> expected(others.begin(), others.end());
    // The names that boardsim must keep beside the planted ones. There is no board-0000.eeprom
    // among them: board 0 was never changed, so nothing was saved for it.
    expected.insert({"board-0000.eeprom.Folder00", "board-0000.eeprom.SymLink0", "board-0001.eeprom"});
    EXPECT_EQ(left, expected);
}

// A folder for EEPROM files that the unprivileged user owns.
class EepromFolder : public boardtest::TempFolder {
public:
    explicit EepromFolder(User owner) : owner_(owner) {
        // The path is empty when the folder could not be made; the tests check that themselves
        // right after construction.
        if (!path.empty()) giveAway(path, 0755);
    }

    // A file of the unprivileged user's in the folder, of 65536 bytes of fill.
    std::filesystem::path file(const std::string& name, mode_t mode, char fill = 'e') const {
        const std::filesystem::path made = path / name;
        std::ofstream(made, std::ios::binary) << std::string(65536, fill);
        // The mode is set only after the content is written, since a file made read-only at once
        // could not be opened for filling.
        giveAway(made, mode);
        return made;
    }

    // Sets the mode, and the owner as well when the tests run as root. Without root the files
    // already belong to the user running the tests, and chown to another one would not be
    // permitted.
    void giveAway(const std::filesystem::path& made, mode_t mode) const {
        EXPECT_EQ(::chmod(made.c_str(), mode), 0) << made;
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(made.c_str(), owner_.uid, owner_.gid), 0) << made;
        }
    }

private:
    User owner_;
};

struct RefusedEepromSetup {
    std::string name;
    // Runs on the empty folder before boardsim starts and puts the one obstacle in place.
    std::function<void(const EepromFolder&)> prepare;
    std::string said;  // after "boardsim: EEPROM ", with FOLDER for the folder's path
};

void PrintTo(const RefusedEepromSetup& setup, std::ostream* out) { *out << setup.name; }

class ProgramRefusesEeprom : public testing::TestWithParam<RefusedEepromSetup> {};

// Every file and the folder are checked before any board listens; the user
// learns what to mend, and no file is touched.
TEST_P(ProgramRefusesEeprom, SetupWithStatusTwoBeforeListening) {
    const User user = unprivilegedUser();
    // Needs a user without privileges, because root may write whatever the mode bits say and the
    // read-only setups would not be refused.
    if (const auto whyNot = boardtest::whyMayNotRunBoardsim(user)) GTEST_SKIP() << *whyNot;
    EepromFolder folder(user);
    ASSERT_FALSE(folder.path.empty());
    GetParam().prepare(folder);
    Program program({"--port", "0", "--boards", "2", "--eeprom-dir", folder.path.string()}, user);
    ASSERT_EQ(program.exitStatus(), 2);
    // The folder has a new name in each run, so the table holds a placeholder that is filled in
    // here.
    const std::string said = std::regex_replace(GetParam().said, std::regex("FOLDER"), folder.path.string());
    // Compares the whole text, so one obstacle must give one message and nothing besides.
    EXPECT_EQ(program.allErrors(), "boardsim: EEPROM " + said + "\n");
    EXPECT_EQ(program.allOutput(), "");
}

// Modes 0444 and 0555 take the write permission from the file and the folder in turn. The folder
// matters even while it is empty, since later saves create files in it.
const RefusedEepromSetup refusedEepromSetups[] = {
    {"SymbolicLink",
     [](const EepromFolder& folder) {
         // The link's target is a regular file that the user may write, so the link itself is the
         // only reason to refuse.
         std::filesystem::create_symlink(folder.file("secret", 0644), folder.path / "board-0001.eeprom");
     },
     "file FOLDER/board-0001.eeprom is a symbolic link; boardsim takes only a file of its own"},
    {"ReadOnlyFile", [](const EepromFolder& folder) { folder.file("board-0000.eeprom", 0444); },
     "file FOLDER/board-0000.eeprom is not one this user may write, and every change is saved there: "
     "Permission denied"},
    {"ReadOnlyFolder", [](const EepromFolder& folder) { folder.giveAway(folder.path, 0555); },
     "folder FOLDER is not one this user may write, and every change is saved there: Permission denied"},
    {"FolderInTheFilesPlace",
     [](const EepromFolder& folder) { std::filesystem::create_directory(folder.path / "board-0001.eeprom"); },
     "file FOLDER/board-0001.eeprom is not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Setups, ProgramRefusesEeprom, testing::ValuesIn(refusedEepromSetups),
                         [](const testing::TestParamInfo<RefusedEepromSetup>& test) { return test.param.name; });

// A save that fails (the folder turned read-only while boardsim ran) keeps
// the change: boardsim says so, tries again at stop, and exits 1 only when
// the change is still lost then. It once cleared the change before writing,
// lost it without a word and exited 0.
TEST(Program, EepromChangeThatCannotBeSavedIsKeptAndTriedAgainAtStop) {
    const User user = unprivilegedUser();
    if (const auto whyNot = boardtest::whyMayNotRunBoardsim(user)) GTEST_SKIP() << *whyNot;
    // Two runs that differ only in whether the folder can be written again before the stop: the
    // change must be saved in the first and reported as lost in the second.
    for (const bool writableAgainBeforeStop : {true, false}) {
        SCOPED_TRACE(writableAgainBeforeStop ? "folder writable again before the stop" : "folder read-only at stop");
        EepromFolder folder(user);
        ASSERT_FALSE(folder.path.empty());
        // Filled with the letter e, so an old byte can be told from the 0x17 written below.
        const std::filesystem::path file = folder.file("board-0000.eeprom", 0644);
        Program program({"--port", "0", "--eeprom-dir", folder.path.string()}, user);
        const auto line = program.firstLine();
        ASSERT_TRUE(line) << program.allErrors();
        // Only after the ready line: a folder that is read-only at the start would be refused with
        // status 2 and never get this far.
        folder.giveAway(folder.path, 0555);
        ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0x0042, 0x17));
        Disconnect(0);
        // A save first creates a new file in the folder, so it fails here although the EEPROM file
        // itself is still writable.
        const std::string failed =
            "boardsim: board 0: cannot save the EEPROM (kept, and tried again after the "
            "next change and at stop): cannot create a file beside " +
            file.string() + ": Permission denied";
        // The failure has to be seen before the folder is opened again; otherwise the delayed save
        // could still succeed, and the second try at the stop would not be tested.
        ASSERT_TRUE(program.errorsSay(failed)) << program.allErrors();
        if (writableAgainBeforeStop) folder.giveAway(folder.path, 0755);
        program.signal(SIGTERM);
        // Status 1 tells the caller that data was lost. A failure made good at the stop counts as
        // success, though its message remains in the errors.
        EXPECT_EQ(program.exitStatus(), writableAgainBeforeStop ? 0 : 1);
        const std::string errors = program.allErrors();
        const bool toldLost =
            errors.find("boardsim: board 0: EEPROM changes lost: cannot create a file beside") != std::string::npos;
        EXPECT_EQ(toldLost, !writableAgainBeforeStop) << errors;
        std::ifstream saved(file, std::ios::binary);
        std::string content(65536, '\0');
        // The file must still hold all 65536 bytes, in the run where both saves failed too.
        ASSERT_TRUE(saved.read(content.data(), static_cast<std::streamsize>(content.size())));
        // Index 0x42 is the EEPROM address written above; e there means that the failed saves left
        // the old file as it was.
        EXPECT_EQ(content[0x42], writableAgainBeforeStop ? '\x17' : 'e');
    }
}

}  // namespace

// boardctl, the real binary, against boardsim, the real emulator: what each
// command sends shows in what the board gives back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "boardctl_run.h"
#include "running_boardsim.h"
#include "temp_folder.h"

namespace boardctltest {
namespace {

using nlohmann::json;

// boardsim's first I2C device (see docs/board-protocol.md); nothing answers at 0xb0.
const std::string device = "0xa0";
const std::string absentDevice = "0xb0";

// One command line and the output it must give.
struct Step {
    std::vector<std::string> arguments;
    std::string out;  // exactly what boardctl prints
};

// GoogleTest builds a new fixture for each test, so every test here starts with an emulator and a
// folder of its own, and nothing written to the board carries over.
class BoardctlOnBoardsim : public testing::Test {
protected:
    // Stopping the emulator here, and not just in a destructor, lets its exit status count towards
    // the test result.
    void TearDown() override { EXPECT_EQ(boardsim.stop(), 0); }

    ProgramResult run(const std::vector<std::string>& arguments) {
        return boardctl(onBoard(boardsim.board(), arguments));
    }

    // Standard output of a command that must succeed.
    std::string output(const std::vector<std::string>& arguments) {
        const ProgramResult result = run(arguments);
        // EXPECT and not ASSERT, because ASSERT can return only from a void function. After a
        // failed command the helper still returns what was printed.
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        // A successful command must also leave standard error empty, so a stray warning fails the
        // test.
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    // Takes the arguments by value, as it puts --json in front of the command. Output that is not
    // JSON makes the parse throw, which fails the test.
    json document(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--json");
        return json::parse(output(arguments));
    }

    // Runs the steps in order, each on the board as the steps before left it.
    void expectOutputs(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            // Adds the step's arguments to any failure message, which would otherwise not tell
            // which step of the list went wrong.
            SCOPED_TRACE(testing::PrintToString(step.arguments));
            EXPECT_EQ(output(step.arguments), step.out);
        }
    }

    // A path in a folder of the test's own.
    std::string scratch(const std::string& name) const { return (folder.path / name).string(); }

    RunningBoardsim boardsim;
    const boardtest::TempFolder folder;
};

TEST_F(BoardctlOnBoardsim, RegistersPortSupplyAndNoiseReadBackWhatWasWritten) {
    // The steps depend on one another. Bank 3 gets its own port value, and bank 0 must keep
    // 0x1234. Register 2047 of bank 15 is the highest that fits its fields in the address word.
    // The last noise command gives a frequency of 65535 alone: its high half must fall back to 0
    // in register 58, while the amplitude of 5 in register 57 stays.
    const std::vector<Step> steps{
        {{"reg", "write", "2", "0x1234"}, ""},
        {{"reg", "read", "2"}, "0x1234 (4660)\n"},
        {{"port", "get"}, "0x1234 (4660)\n"},
        {{"port", "set", "7", "--bank", "3"}, ""},
        {{"port", "get", "--bank", "3"}, "0x0007 (7)\n"},
        {{"reg", "read", "2", "--bank", "0"}, "0x1234 (4660)\n"},
        {{"--json", "reg", "read", "2", "--bank", "3"},
         R"({"bank":3,"register":2,"value":7})"
         "\n"},
        {{"--json", "port", "get", "--bank", "3"},
         R"({"bank":3,"port":7})"
         "\n"},
        {{"reg", "write", "2047", "65535", "--bank", "15"}, ""},
        {{"reg", "read", "0x7ff", "--bank", "15"}, "0xffff (65535)\n"},
        {{"supply", "select", "2"}, ""},
        {{"reg", "read", "53"}, "0x0159 (345)\n"},
        {{"supply", "select", "0", "--bank", "1"}, ""},
        {{"reg", "read", "53", "--bank", "1"}, "0x013b (315)\n"},
        {{"supply", "set", "330"}, ""},
        {{"reg", "read", "53"}, "0x014a (330)\n"},
        {{"noise", "--amplitude", "5", "--frequency", "0x12345"}, ""},
        {{"reg", "read", "57"}, "0x0005 (5)\n"},
        {{"reg", "read", "58"}, "0x0001 (1)\n"},
        {{"reg", "read", "59"}, "0x2345 (9029)\n"},
        {{"noise", "--frequency", "65535"}, ""},
        {{"reg", "read", "58"}, "0x0000 (0)\n"},
        {{"reg", "read", "57"}, "0x0005 (5)\n"},
    };
    expectOutputs(steps);
}

TEST_F(BoardctlOnBoardsim, MonitorReadsVoltsThatFollowTheSupplyAndRawCurrents) {
    // Sets the supply explicitly, so that the zero readings do not rest on how the emulator
    // starts.
    output({"supply", "set", "0"});
    const json off = document({"monitor"});
    for (const char* name : {"VCC", "VCCTX", "VCCRX", "VCC1"}) EXPECT_EQ(off["volts"][name], 0.0) << name;
    for (const char* name : {"Current_sens", "Current_sens_VCCTX", "Current_sens_VCCRX", "Current_sens_VCC1"})
        EXPECT_EQ(off["raw"][name], 0.0) << name;
    // Temperature is checked for presence alone; no value is expected of it.
    EXPECT_TRUE(off["raw"].contains("Temperature"));

    output({"supply", "set", "330"});
    const json on = document({"monitor"});
    EXPECT_EQ(on["bank"], 0);
    // The register counts in steps of 1/256 V, and 3.30 V is 844.8 steps, so no whole number gives
    // it exactly: 844 reads as 3.297 and 845 as 3.301. One step of tolerance accepts both.
    for (const char* name : {"VCC", "VCCTX", "VCCRX", "VCC1"}) EXPECT_NEAR(on["volts"][name], 3.30, 1.0 / 256) << name;
    for (const char* name : {"Current_sens", "Current_sens_VCCTX", "Current_sens_VCCRX", "Current_sens_VCC1"}) {
        // The library returns a double for these readings too, but the JSON must show a whole
        // number without a fraction.
        EXPECT_TRUE(on["raw"][name].is_number_unsigned()) << name << " is a raw register value";
        EXPECT_GT(on["raw"][name], 0u) << name;
    }

    // The table shows the same readings, volts to three places.
    std::istringstream table(output({"monitor"}));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "reading              register  value");
    std::getline(table, line);
    // The expected row is made from the JSON reading and not from a fixed 3.30, so table and
    // document must agree to three places. They come from two separate runs, so the reading has to
    // hold still between them.
    const double vcc = on["volts"]["VCC"];
    char expected[64];
    std::snprintf(expected, sizeof expected, "VCC                        39  %.3f V", vcc);
    EXPECT_EQ(line, expected);
    std::vector<std::string> rest;
    while (std::getline(table, line)) rest.push_back(line);
    // The monitor map has nine entries and the VCC row is already read. The others keep the map's
    // order: three voltages, then Current_sens at index 3, and Temperature last at index 7.
    ASSERT_EQ(rest.size(), 8u);
    EXPECT_TRUE(rest[3].starts_with("Current_sens               36  ")) << rest[3];
    EXPECT_TRUE(rest[3].ends_with(" (raw)")) << rest[3];
    EXPECT_TRUE(rest[7].starts_with("Temperature                16  ")) << rest[7];

    // In another bank the supply is still off.
    EXPECT_EQ(document({"monitor", "--bank", "4"})["volts"]["VCC"], 0.0);
}

TEST_F(BoardctlOnBoardsim, MonitorWatchPrintsOneTableOrDocumentPerRound) {
    output({"supply", "select", "1"});
    std::istringstream lines(output({"--json", "monitor", "--watch", "0.05", "--count", "3"}));
    int rounds = 0;
    // Each line must parse as a document by itself. Counting the lines shows that --count 3 stops
    // the watch after exactly three rounds.
    for (std::string line; std::getline(lines, line); ++rounds) {
        const json round = json::parse(line);
        EXPECT_NEAR(round["volts"]["VCC"], 3.30, 1.0 / 256);
        EXPECT_EQ(round["board"], boardsim.board());
    }
    EXPECT_EQ(rounds, 3);

    const std::string tables = output({"monitor", "--watch", "0.05", "--count", "2"});
    EXPECT_NE(tables.find("bank 0, round 1, every 0.05 s (Ctrl-C stops)\nreading"), std::string::npos) << tables;
    // The two line breaks in front require a blank line between one table and the next heading;
    // the first heading is looked for without them.
    EXPECT_NE(tables.find("\n\nbank 0, round 2, every 0.05 s (Ctrl-C stops)\nreading"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("round 3"), std::string::npos);

    // Without --count the watch goes on until it is interrupted.
    ChildProcess watching(BOARDCTL_PATH, onBoard(boardsim.board(), {"monitor", "--watch", "0.05"}));
    // Waiting for a line shows that the watch is running before the signal is sent; a signal
    // during start-up would test something else.
    ASSERT_TRUE(watching.readLine(std::chrono::seconds(10))) << "no table came";
    EXPECT_EQ(watching.stop(SIGINT), 0) << "Ctrl-C ends the watch as a success";
}

TEST_F(BoardctlOnBoardsim, EepromBytesReadBackAsAHexDump) {
    // The six bytes cross from 0x0fff to 0x1000, so the dump needs two rows: two bytes at the end
    // of the first and four at the start of the second. Among the values, 0 prints as a dot and 32
    // as a space in the text column.
    output({"eeprom", "write", "0x0ffe", "0x48", "0x69", "0x21", "0", "32", "0x7e"});
    EXPECT_EQ(output({"eeprom", "read", "0x0ffe", "6"}),
              "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
              "0ff0:                                           48 69                  Hi\n"
              "1000: 21 00 20 7e                                        !. ~\n");
    EXPECT_EQ(document({"eeprom", "read", "0x0ffe", "6"}),
              (json{{"bank", 0}, {"address", 0x0ffe}, {"bytes", {0x48, 0x69, 0x21, 0, 32, 0x7e}}}));
    // This is the last address, and a read without a count returns one byte.
    EXPECT_EQ(document({"eeprom", "read", "0xffff"})["bytes"], json::array({0xff})) << "an erased byte";
}

// Reads the whole file in binary mode, so that no line ending is converted. A file that cannot be
// opened gives an empty string.
std::string fileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(BoardctlOnBoardsim, EepromImageLoadsAndDumpsWholeThroughFilesOrPipes) {
    const std::string image = scratch("eeprom-image.bin");
    const std::string dumped = scratch("eeprom-dumped.bin");
    // One byte for each address that 16 bits can hold, 0 to 0xffff.
    std::string pattern(65536, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes. Adding the page number makes each page
    // differ from the others, so a page stored in the wrong place shows. Address 0x1234 holds
    // 0x7e, for example.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xff);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // boardctl opens it.
    std::ofstream(image, std::ios::binary) << pattern;

    EXPECT_EQ(output({"eeprom", "load", image}), "") << "no progress bar when standard error is not a terminal";
    EXPECT_EQ(document({"eeprom", "read", "0x1234", "2"})["bytes"],
              json::array({(0x1234 * 7 + 0x12) & 0xff, (0x1235 * 7 + 0x12) & 0xff}));
    EXPECT_EQ(output({"eeprom", "dump", dumped}), "");
    // Compares inside EXPECT_TRUE, because EXPECT_EQ would print both 64 KiB strings on a failure.
    EXPECT_TRUE(fileContent(dumped) == pattern) << "the dump differs from the image loaded";
    EXPECT_TRUE(output({"eeprom", "dump", "-"}) == pattern) << "the dump to standard output differs";

    // Loading the same image again would prove nothing, as the board already holds it. The
    // reversed one puts 0xf8 at address 0, where the first had 0.
    std::string reversed(pattern.rbegin(), pattern.rend());
    const ProgramResult fromInput = boardctl(onBoard(boardsim.board(), {"eeprom", "load", "-"}), {}, reversed);
    EXPECT_EQ(fromInput.exitStatus, 0) << fromInput.err;
    // Samples 16 bytes at the start, in the middle and at the very end, where 0xfff0 plus 16
    // reaches the end of the EEPROM.
    for (const std::size_t at : {0x0000U, 0x8000U, 0xfff0U}) {
        const json expected(std::vector<std::uint8_t>(reversed.begin() + static_cast<std::ptrdiff_t>(at),
                                                      reversed.begin() + static_cast<std::ptrdiff_t>(at + 16)));
        EXPECT_EQ(document({"eeprom", "read", std::to_string(at), "16"})["bytes"], expected) << at;
    }
}

TEST_F(BoardctlOnBoardsim, WritesTakeTheBytesOfAFileOrOfStandardInput) {
    const std::string file = scratch("serial.bin");
    // Seven characters and no line break, so the read below asks for seven bytes.
    std::ofstream(file, std::ios::binary) << "SN-0042";
    output({"eeprom", "write", "0x0200", "--file", file});
    // A char becomes a number in this JSON library, so the letters compare with the byte values
    // read.
    EXPECT_EQ(document({"eeprom", "read", "0x0200", "7"})["bytes"], json::array({'S', 'N', '-', '0', '0', '4', '2'}));

    const ProgramResult i2c =
        boardctl(onBoard(boardsim.board(), {"i2c", "write", device, "0x20", "--file", "-"}), {}, "XYZ");
    EXPECT_EQ(i2c.exitStatus, 0) << i2c.err;
    EXPECT_EQ(document({"i2c", "read", device, "0x20", "3"})["bytes"], json::array({'X', 'Y', 'Z'}));
}

// A host name is looked up before the library is called (Connect takes a
// dotted quad); the lines of a watch name the board as it was given.
TEST_F(BoardctlOnBoardsim, TheBoardMayBeNamedByItsHostName) {
    // Keeps the emulator's port and replaces the host with a name that has to be looked up.
    const std::string port = boardsim.board().substr(boardsim.board().rfind(':') + 1);
    const ProgramResult result =
        boardctl({"--board", "localhost:" + port, "--json", "monitor", "--watch", "0.01", "--count", "1"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The document must repeat the name and not the address it resolved to.
    EXPECT_EQ(json::parse(result.out)["board"], "localhost:" + port);
}

// Through a pipe, each round of a watch shows when it is read, not when a
// buffer fills (the first line once came after 3.85 s, then 20 at a time).
TEST_F(BoardctlOnBoardsim, EachJsonLineOfAWatchComesAtOnceWithItsTimeAndBoard) {
    // With an hour between rounds, no second line can push the first out of a buffer. If it
    // arrives within ten seconds, it was sent on by itself.
    ChildProcess watching(BOARDCTL_PATH, onBoard(boardsim.board(), {"--json", "monitor", "--watch", "3600"}));
    const auto line = watching.readLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "the first round did not come through the pipe";
    EXPECT_EQ(watching.stop(SIGINT), 0);
    const json round = json::parse(*line);
    EXPECT_EQ(round["board"], boardsim.board());
    const std::string time = round["time"];
    ASSERT_TRUE(std::regex_match(time, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")))
        << time;
    std::tm utc{};
    // The format ends at the seconds; strptime leaves the fraction and the Z unread, and the
    // pattern above has already checked them.
    ASSERT_NE(::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
    // timegm takes the fields as UTC, where mktime would apply the local time zone. A time stamp
    // in local time would therefore be off by the zone's offset and fail, except where that is
    // zero.
    EXPECT_LT(std::abs(std::difftime(::timegm(&utc), std::time(nullptr))), 60.0) << time << " is not now, in UTC";
}

// The dump goes to a file beside FILE that becomes FILE only when whole: a
// dump stopped half-way leaves FILE as it was, and nothing beside it (it once
// left a file of 0 bytes).
TEST(BoardctlDump, StoppedHalfWayLeavesTheFileAsItWas) {
    RunningBoardsim slow(1, {"--fault", "delay=20"});  // a whole dump would take some 45 minutes
    const boardtest::TempFolder folder;
    const std::filesystem::path dir = folder.path;
    // The new-file case runs first and must leave the folder empty, so the second case starts with
    // nothing but the old image that it writes.
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an existing file" : "to a new file");
        const std::filesystem::path file = dir / "image.bin";
        if (existed) std::ofstream(file, std::ios::binary) << "old image";
        ChildProcess dumping(BOARDCTL_PATH, onBoard(slow.board(), {"eeprom", "dump", file.string()}));
        const auto started = std::chrono::steady_clock::now();
        // Waits until the number of entries changes from what it was before the dump, 0 or 1,
        // which shows that the file beside FILE exists. The ten-second limit keeps a dump that
        // never creates one from hanging the test.
        while (std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()) ==
                   (existed ? 1 : 0) &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some bytes read
        // Here -1 stands for a process that a signal ended, unlike the interrupted watch above,
        // which exits with 0.
        EXPECT_EQ(dumping.stop(SIGINT), -1) << "ended by the signal";
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
        // At most one name is expected, so the unspecified order of a directory listing does not
        // matter.
        EXPECT_EQ(left, existed ? std::vector<std::string>{"image.bin"} : std::vector<std::string>{});
        if (existed) {
            EXPECT_EQ(fileContent(file.string()), "old image");
        }
    }
    // This test has no fixture to stop the emulator, and both rounds share the one above.
    EXPECT_EQ(slow.stop(), 0);
}

TEST_F(BoardctlOnBoardsim, I2cWritesReadBackAndFlagsContinueATransfer) {
    output({"i2c", "write", device, "0x10", "0xde", "0xad", "0xbe", "0xef"});
    // Offsets in this dump have two digits, where the EEPROM dump shows four.
    EXPECT_EQ(output({"i2c", "read", device, "0x10", "4"}),
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
              "10: de ad be ef                                        ....\n");
    EXPECT_EQ(document({"i2c", "read", device, "0x10", "4"}),
              (json{{"device", 0xa0}, {"offset", 0x10}, {"bytes", {0xde, 0xad, 0xbe, 0xef}}}));

    // A transfer left open by --last-flag 0 goes on where it stopped when the next has --first-flag 0.
    output({"i2c", "write", device, "0x40", "1", "2", "--last-flag", "0"});
    // The offset is again 0x40, but the bytes must land at 0x42 and 0x43. If the offset counted
    // here, 3 and 4 would replace 1 and 2.
    output({"i2c", "write", device, "0x40", "3", "4", "--first-flag", "0"});
    EXPECT_EQ(document({"i2c", "read", device, "0x40", "4"})["bytes"], json::array({1, 2, 3, 4}));

    // 255 bytes go in four packets and come back in one read.
    json all = json::array();
    std::vector<std::string> write{"i2c", "write", device, "0"};
    for (int i = 0; i < 255; ++i) {
        // The values fall from 255 to 1 while the offsets rise from 0. They are all different and
        // none equals its own offset, so lost, swapped or repeated packets show in the comparison.
        write.push_back(std::to_string(255 - i));
        all.push_back(255 - i);
    }
    output(write);
    EXPECT_EQ(document({"i2c", "read", device, "0", "255"})["bytes"], all);

    const std::string file = scratch("i2c-bytes.bin");
    std::ofstream(file, std::ios::binary) << "ABC";
    output({"i2c", "write", device, "0x80", "--file", file});
    EXPECT_EQ(document({"i2c", "read", device, "0x80", "3"})["bytes"], json::array({'A', 'B', 'C'}));

    // A read from a device that does not answer still counts as a success, as document() requires
    // exit status 0, and gives 0xff for each byte.
    EXPECT_EQ(document({"i2c", "read", absentDevice, "0", "2"})["bytes"], json::array({0xff, 0xff}));
}

TEST_F(BoardctlOnBoardsim, NetworkSettingsAreSetAndShown) {
    // The second set command names the gateway alone, so the address and mask of the first must
    // survive it. The JSON keys come in alphabetical order, unlike the lines of the table.
    const std::vector<Step> steps{
        {{"net", "set", "--ip", "10.1.2.3", "--mask", "255.255.0.0", "--gateway", "10.1.0.1"}, ""},
        {{"net", "show"}, "address  10.1.2.3\nmask     255.255.0.0\ngateway  10.1.0.1\n"},
        {{"net", "set", "--gateway", "10.1.255.254"}, ""},
        {{"--json", "net", "show"},
         R"({"address":"10.1.2.3","gateway":"10.1.255.254","mask":"255.255.0.0"})"
         "\n"},
    };
    expectOutputs(steps);
}

}  // namespace
}  // namespace boardctltest

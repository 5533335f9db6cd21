// boardsim --config: good files and what the boards then answer over the
// wire, bad files and what boardsim says of them before anything listens.
#include <boardlink.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "boardsim_program.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using boardtest::Program;
using Clock = std::chrono::steady_clock;

// The simulated boards listen here, and the tests both look for this address in the ready line and
// connect to it.
constexpr const char* loopback = "127.0.0.1";

using Files = std::vector<std::pair<std::string, std::string>>;  // name in the folder, content

// A folder of the test's own with a configuration file and what it names.
class ConfigFolder : public boardtest::TempFolder {
public:
    // A name may hold a folder, as "images/ee.bin" or "kept/board-0000.eeprom" do, so the parent
    // folders are made first.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = path / name;
        std::filesystem::create_directories(file.parent_path());
        // Binary mode and a std::string keep the bytes as given, NULs included. The stream is a
        // temporary that closes at the end of this statement, so the file is complete on disk
        // before its path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Writes the named files before the configuration that refers to them and returns the path for
    // --config. Relative names in the configuration, such as "id.bin", are names in this same
    // folder.
    std::filesystem::path writeAll(const std::string& config, const Files& files) const {
        for (const auto& [name, content] : files) write(name, content);
        return write("boards.toml", config);
    }
};

// What a board answers, read through the library on link `link`.
double temperature(std::uint16_t link) {
    // A failed call leaves -1, which no case expects, so the caller's comparison fails as well as
    // the check here.
    double value = -1;
    EXPECT_TRUE(Get_temperature(link, 0, &value)) << std::strerror(errno);
    return value;
}

// Turns the power on before it reads the current. If SetPower fails, && skips the reading and -1
// comes back.
double current(std::uint16_t link) {
    double value = -1;
    EXPECT_TRUE(SetPower(link, 0, 1) && GetCurrent_sens(link, 0, &value)) << std::strerror(errno);
    return value;
}

// Returns exactly count bytes, which may include NULs. Expected values with a NUL in them
// therefore need a std::string built with its length, as a plain literal would end at the first
// NUL.
std::string i2c(std::uint16_t link, std::uint8_t device, std::uint8_t offset, std::uint8_t count) {
    // The '?' filler shows up in a failure message where the read left bytes unwritten.
    std::string bytes(count, '?');
    EXPECT_TRUE(I2C_Read(link, device, offset, count, reinterpret_cast<std::uint8_t*>(bytes.data()), 1, 1));
    return bytes;
}

// Reads one byte per library call, so a count of 9 makes nine separate reads from consecutive
// addresses.
std::string eeprom(std::uint16_t link, std::uint16_t address, std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // Set anew for each address, so that a failed read adds 0 and not the byte before it.
        std::uint8_t byte = 0;
        EXPECT_TRUE(EEPROM_Read(link, 0, static_cast<std::uint16_t>(address + i), &byte));
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// One file that boardsim must take. An empty config stands for the example configuration at
// EXAMPLE_CONFIG, and files is then not written. The check runs while the program is up and links
// 0 to boards - 1 are connected.
struct GoodFile {
    std::string name;
    std::string config;
    Files files;
    std::vector<std::string> arguments;  // after --config FILE
    std::size_t boards;                  // that the ready line names; link i drives board i
    std::function<void()> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the object's bytes.
void PrintTo(const GoodFile& file, std::ostream* out) { *out << file.name; }

class ConfigGood : public testing::TestWithParam<GoodFile> {};

// Starts boardsim on the file, takes the ports from its ready line, connects one link per board
// and runs the case's check. It then asks the program to stop and expects a normal exit with
// nothing on standard error, so a good file may not even cause a warning.
TEST_P(ConfigGood, BoardsAnswerAsTheFileSays) {
    // Declared before the program, so it is destroyed after it and the files outlast the process
    // object that uses them.
    const ConfigFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const GoodFile& good = GetParam();
    const std::filesystem::path config =
        good.config.empty() ? std::filesystem::path(EXAMPLE_CONFIG) : folder.writeAll(good.config, good.files);
    std::vector<std::string> arguments{"--config", config.string()};
    // The case's own options come after --config. TheCommandLineOverridesTheFile relies on them to
    // replace what the file sets.
    arguments.insert(arguments.end(), good.arguments.begin(), good.arguments.end());
    Program program(arguments);
    const auto line = program.firstLine();
    // A file that is refused gives no ready line. The error output then says why, and the test
    // stops before it uses an empty optional.
    ASSERT_TRUE(line) << program.allErrors();
    // The cases give port 0 in the file or on the command line, so the ports in use are known only
    // from this line.
    const auto ports = boardtest::portsOf(*line, loopback);
    ASSERT_EQ(ports.size(), good.boards) << *line;
    // Port i belongs to board i, so link i drives board i. The checks count on this when they use
    // a board number as a link.
    for (std::uint16_t link = 0; link < ports.size(); ++link) ASSERT_TRUE(Connect(link, loopback, ports[link]));
    good.check();
    for (std::uint16_t link = 0; link < ports.size(); ++link) Disconnect(link);
    // SIGTERM must end the program with status 0, not kill it: this is the orderly way to stop it.
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allErrors(), "");
}

const std::string zeros(5, '\0');

// Each name becomes part of a test's name, so it must be unique and hold only letters, digits and
// underscores.
const GoodFile goodFiles[] = {
    {"TheExampleInTheDocs",
     "",
     {},
     {"--port", "0"},
     6,
     [] {
         // These values mirror the example configuration, so a change to that file must be made
         // here too. Boards 0 to 3 carry the same module identity and the same EEPROM content and
         // differ only in readings and faults.
         for (std::uint16_t board = 0; board < 4; ++board) {
             EXPECT_EQ(i2c(board, 0xA0, 20, 8), "BOARDSIM");
             EXPECT_EQ(i2c(board, 0xA0, 68, 12), "SN0000000042");
             EXPECT_EQ(i2c(board, 0xA2, 0, 4), std::string(4, '\0'));
             // Seven characters, their NUL and one erased byte, 0xff, make nine. The length is
             // given because the literal holds a NUL.
             EXPECT_EQ(eeprom(board, 0, 9), std::string("SN-0042\0\xff", 9));
         }
         EXPECT_EQ(temperature(0), 25.0);
         EXPECT_EQ(current(0), 100.0);
         EXPECT_EQ(temperature(2), 70.0);
         EXPECT_EQ(current(2), 250.0);
         const auto start = Clock::now();
         EXPECT_EQ(temperature(3), 25.0);  // late, in pieces, whole
         // Only a lower bound is checked: the reply must have been held back, but a slow machine
         // cannot make the test fail.
         EXPECT_GE(Clock::now() - start, 50ms);
         EXPECT_EQ(i2c(4, 0xA0, 0, 1), "\x03");  // an SFP module
         EXPECT_EQ(i2c(4, 0xA0, 68, 7), "SFP0004");
         EXPECT_EQ(i2c(5, 0xA0, 0, 1), "\x11");  // a QSFP28
         EXPECT_EQ(i2c(5, 0xA0, 196, 8), "QSFP0005");
     }},
    {"EveryBoardThenEachEntryInTurn",
     "port = 0\nboards = 3\ntemperature = 30\nload = 120\n"
     "[[board]]\nboards = \"1-2\"\ntemperature = 40\n"
     "[[board]]\nboards = 2\ntemperature = 45\n",
     {},
     {},
     3,
     [] {
         // No entry names board 0, so it keeps the file's own 30. Board 1 is in the range alone
         // and gets 40. Board 2 is named by both entries, and the later one wins with 45. Neither
         // entry sets load, so 120 still holds for board 2.
         EXPECT_EQ(temperature(0), 30.0);
         EXPECT_EQ(temperature(1), 40.0);
         EXPECT_EQ(temperature(2), 45.0);
         EXPECT_EQ(current(2), 120.0);
     }},
    {"TheCommandLineOverridesTheFile",
     "port = 40000\nboards = 3\ntemperature = 40\nload = 200\n"
     "i2c-devices = [{ address = 0xA0, image = \"id.bin\" }]\n",
     {{"id.bin", "ID"}},
     {"--port", "0", "--boards", "2", "--temperature", "1:60", "--i2c-devices", "0xA4"},
     2,
     [] {
         // --temperature 1:60 touches board 1 alone, so board 0 keeps the file's 40, and the load
         // of 200 stands because no option names it. --i2c-devices replaces the whole list instead
         // of adding to it: 0xA0 is gone, and 0xA4 is there without an image and reads as zeros.
         EXPECT_EQ(temperature(0), 40.0);
         EXPECT_EQ(temperature(1), 60.0);
         EXPECT_EQ(current(1), 200.0);
         EXPECT_EQ(i2c(0, 0xA0, 0, 2), "\xff\xff");  // no device there now
         EXPECT_EQ(i2c(0, 0xA4, 0, 2), std::string(2, '\0'));
     }},
    {"ImagesFillTheStartOfTheirMemory",
     "port = 0\nboards = 2\n"
     "[[board]]\nboards = 1\neeprom = \"images/ee.bin\"\n"
     "i2c-devices = [{ address = 0xA3, image = \"images/id.bin\" }]\n",
     {{"images/ee.bin", "ok"}, {"images/id.bin", "abc"}},
     {},
     2,
     [] {
         // The file gives 0xA3 and the device answers at 0xA2, since bit 0 of an 8-bit bus address
         // is the read/write bit and not part of the device's address.
         EXPECT_EQ(i2c(1, 0xA2, 0, 5), std::string("abc\0\0", 5));  // the rest of a device is zero
         EXPECT_EQ(i2c(1, 0xA0, 0, 1), "\xff");                     // the entry's devices replace the others
         EXPECT_EQ(eeprom(1, 0, 3), "ok\xff");                      // the rest of the EEPROM is erased
         // Board 0 has no entry, so it keeps an erased EEPROM and the default device, which reads
         // as zeros.
         EXPECT_EQ(eeprom(0, 0, 1), "\xff");
         EXPECT_EQ(i2c(0, 0xA0, 0, 2), std::string(2, '\0'));
     }},
    {"ModulesOfEachKindAndNone",
     "port = 0\nboards = 3\nmodule = \"sfp\"\n"
     "[[board]]\nboards = 1\nmodule = { type = \"qsfp\", vendor = \"ACME\", serial = \"Q7\", wavelength = 1310 }\n"
     "[[board]]\nboards = 2\nmodule = \"none\"\n",
     {},
     {},
     3,
     [] {
         EXPECT_EQ(i2c(0, 0xA0, 0, 1), "\x03");  // SFP
         EXPECT_EQ(i2c(0, 0xA0, 20, 8), "BOARDSIM");
         EXPECT_EQ(i2c(1, 0xA0, 0, 1), "\x11");  // QSFP28
         EXPECT_EQ(i2c(1, 0xA0, 148, 4), "ACME");
         // The serial "Q7" is shorter than its field, and the rest of the field is filled with
         // spaces, not NULs.
         EXPECT_EQ(i2c(1, 0xA0, 196, 3), "Q7 ");
         EXPECT_EQ(i2c(1, 0xA0, 186, 2), "\x66\x58");          // 1310 nm in units of 0.05 nm: 26200
         // The entry's "none" takes away the SFP that the top of the file gives to every board.
         EXPECT_EQ(i2c(2, 0xA0, 0, 1), std::string(1, '\0'));  // the plain device of the default
     }},
    {"AModuleFromAnImage",
     "port = 0\nmodule = { type = \"sfp\", image = \"a0.bin\" }\n",
     {{"a0.bin", "\x03\x04\x07"}},
     {},
     1,
     [] { EXPECT_EQ(i2c(0, 0xA0, 0, 4), std::string("\x03\x04\x07\0", 4)); }},
    {"FaultsOfOneBoard",
     "port = 0\nboards = 2\n[[board]]\nboards = 1\nfaults = { close-after = 1 }\n",
     {},
     {},
     2,
     [] {
         // One reading fits in one frame, so it succeeds in spite of the fault.
         EXPECT_EQ(temperature(1), 25.0);
         // Every connection closes after one frame: the two of an EEPROM read meet the close.
         std::uint8_t byte = 0;
         EXPECT_FALSE(EEPROM_Read(1, 0, 0x0040, &byte));
         EXPECT_EQ(errno, ECONNRESET);
         // Board 0 is read twice to show that the fault stays with board 1: a connection that
         // closed after one frame could not serve both readings.
         EXPECT_EQ(temperature(0), 25.0);
         EXPECT_EQ(temperature(0), 25.0);
     }},
    {"AnEepromFileWinsOverTheImage",
     "port = 0\nboards = 2\neeprom-dir = \"kept\"\neeprom = \"ee.bin\"\n",
     {{"ee.bin", "image"}, {"kept/board-0000.eeprom", std::string(65536, 'k')}},
     {},
     2,
     [] {
         // The folder holds a file for board 0 only. Board 0 therefore starts from its 'k' bytes,
         // while board 1 has no file of its own and starts from the image.
         EXPECT_EQ(eeprom(0, 0, 2), "kk");
         EXPECT_EQ(eeprom(1, 0, 5), "image");
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigGood, testing::ValuesIn(goodFiles),
                         [](const testing::TestParamInfo<GoodFile>& test) { return test.param.name; });

// Board 1 with seed = 5 in the file draws the noise that --seed 5 gives it.
TEST(ConfigSeed, ABoardsSeedIsTheSeedItWouldHaveForEveryBoard) {
    const ConfigFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto file = folder.write("boards.toml", "boards = 2\n[[board]]\nboards = 1\nseed = 5\n");
    // Runs boardsim with the given arguments and returns eight noisy supply readings of board 1,
    // the second port in the ready line. The calls are the same in each run, so two runs can
    // differ only through their arguments.
    const auto readings = [](const std::vector<std::string>& arguments) {
        Program program(arguments);
        const auto line = program.firstLine();
        std::vector<double> values;
        // An empty result marks a program that did not start.
        if (!line) return values;
        EXPECT_TRUE(Connect(0, loopback, boardtest::portsOf(*line, loopback).at(1)));
        // The noise amplitude is set before the readings, because the noise is what tells one seed
        // from another.
        EXPECT_TRUE(SetPower(0, 0, 1) && Set_VCC_noise_amplitude(0, 0, 300));
        for (int i = 0; i < 8; ++i) {
            double volts = 0;
            EXPECT_TRUE(Get_VCC(0, 0, &volts));
            values.push_back(volts);
        }
        Disconnect(0);
        return values;
    };
    // The expected values come from the file's seed. The comparisons after it cover the same seed
    // given by option, no seed at all, and --seed 1 over the file, which must equal a run without
    // a seed: 1 is the default.
    const auto fromTheFile = readings({"--port", "0", "--config", file.string()});
    // Without this, two runs that both failed to start would compare as equal empty lists.
    ASSERT_EQ(fromTheFile.size(), 8u);
    // The doubles are compared exactly, as the same seed must give the same sequence and not
    // merely a similar one.
    EXPECT_EQ(fromTheFile, readings({"--port", "0", "--boards", "2", "--seed", "5"}));
    EXPECT_NE(fromTheFile, readings({"--port", "0", "--boards", "2"}));
    // --seed on the command line replaces every board's, the file's too.
    EXPECT_EQ(readings({"--port", "0", "--config", file.string(), "--seed", "1"}),
              readings({"--port", "0", "--boards", "2"}));
}

// One file that boardsim must refuse. An empty config means that --config names a file that does
// not exist.
struct BadFile {
    std::string name;
    std::string config;
    Files files;
    // After "boardsim: ", with FOLDER for the folder and CONFIG for the
    // file; a message that ends in "..." is checked up to there.
    std::string said;
    // A port is given by default, so that the complaint is about the file and not about a missing
    // port. NoPortInEither passes an empty list to get just that complaint.
    std::vector<std::string> arguments{"--port", "0"};
};

void PrintTo(const BadFile& file, std::ostream* out) { *out << file.name; }

class ConfigRefused : public testing::TestWithParam<BadFile> {};

// Expects status 2, nothing on standard output and the one message on standard error. Where a case
// gives the full message, all of standard error must match it, so a second line would fail the
// test.
TEST_P(ConfigRefused, WithStatusTwoAndTheFileLineAndWhatIsWrong) {
    const ConfigFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const BadFile& bad = GetParam();
    const std::filesystem::path config = folder.writeAll(bad.config, bad.files);
    // For an empty config, boards.toml is still written, but the argument names none.toml, which
    // nothing creates.
    std::vector<std::string> arguments{"--config",
                                       bad.config.empty() ? (folder.path / "none.toml").string() : config.string()};
    arguments.insert(arguments.end(), bad.arguments.begin(), bad.arguments.end());
    Program program(arguments);
    ASSERT_EQ(program.exitStatus(), 2);
    EXPECT_EQ(program.allOutput(), "");  // nothing listened
    // Paths are known only at run time, so the placeholders are filled in here: "CONFIG:2: ..."
    // turns into the real path of boards.toml followed by ":2: ...".
    std::string said = std::regex_replace(bad.said, std::regex("CONFIG"), config.string());
    said = "boardsim: " + std::regex_replace(said, std::regex("FOLDER"), folder.path.string());
    const std::string errors = program.allErrors();
    // The "..." form leaves the end of the message open, as for the TOML parser's own wording. The
    // three dots are cut from both sides of the comparison, and the line count still makes sure
    // that only one line was said.
    if (said.ends_with("...")) {
        EXPECT_EQ(errors.substr(0, said.size() - 3), said.substr(0, said.size() - 3)) << errors;
        EXPECT_EQ(boardtest::lineCount(errors), 1u) << errors;
    } else {
        EXPECT_EQ(errors, said + "\n");
    }
}

const BadFile badFiles[] = {
    {"NotToml", "boards = 2\n[board\n", {}, "CONFIG:2: Error while parsing..."},
    {"UnknownKey",
     "port = 0\ntemprature = 30\n",
     {},
     "CONFIG:2: unknown key 'temprature'; the file takes port, boards, listen, seed, eeprom-dir, load, temperature, "
     "faults, i2c-devices, eeprom, module and board"},
    {"UnknownKeyOfAnEntry",
     "[[board]]\nboards = 0\ncolour = 1\n",
     {},
     "CONFIG:3: unknown key 'colour'; a board entry takes boards, seed, load, temperature, faults, i2c-devices, "
     "eeprom and module"},
    {"TemperatureAsText",
     "temperature = \"hot\"\n",
     {},
     "CONFIG:1: temperature must be a whole number of degrees Celsius from 0 to 65535"},
    {"LoadTooHigh", "\n\nload = 70000\n", {}, "CONFIG:3: load must be a whole number of mA from 0 to 65535"},
    {"NegativeSeed", "seed = -1\n", {}, "CONFIG:1: seed must be a whole number from 0 to 9223372036854775807"},
    {"PortTooHigh", "port = 70000\n", {}, "CONFIG:1: port must be a whole number from 0 to 65535"},
    {"NoBoards", "boards = 0\n", {}, "CONFIG:1: boards must be a whole number from 1 to 65535"},
    {"UnknownFault",
     "faults = { explode = true }\n",
     {},
     "CONFIG:1: unknown fault 'explode'; there are delay, split, split-pause, close-after, silent and oversize"},
    {"SplitIntoNoPieces",
     "[[board]]\nboards = 0\nfaults = { delay = 5, split = 0 }\n",
     {},
     "CONFIG:3: split must be a whole number of pieces from 1 to 65536"},
    {"FaultsAsText",
     "faults = \"silent\"\n",
     {},
     "CONFIG:1: faults must be a table such as { delay = 200, split = 3 }"},
    {"EntryWithoutBoards",
     "boards = 2\n\n[[board]]\ntemperature = 30\n",
     {},
     "CONFIG:3: a board entry needs boards, a board number or a range such as \"0-3\""},
    {"EntryBeyondTheBoards",
     "boards = 2\n[[board]]\nboards = \"1-2\"\n",
     {},
     "CONFIG:3: boards \"1-2\": there are 2 boards, numbered from 0 to 1"},
    {"EntryBeyondTheBoardsTheCommandLineLeaves",
     "boards = 4\n[[board]]\nboards = 3\n",
     {},
     "CONFIG:3: boards 3: there is 1 board, board 0",
     {"--port", "0", "--boards", "1"}},
    {"EntryBoardsNotARange",
     "[[board]]\nboards = \"2-1\"\n",
     {},
     "CONFIG:2: boards must be a board number or a range such as \"0-3\""},
    {"BoardAsOneTable",
     "[board]\nboards = 0\n",
     {},
     "CONFIG:1: board must be a list of tables, each begun by a line [[board]]"},
    {"TwoDevicesAtOneAddress",
     "i2c-devices = [0xA0, 0xA1]\n",
     {},
     "CONFIG:1: two I2C devices at 0xa0 (addresses are 8-bit: bit 0 is the read/write bit)"},
    {"DeviceAddressAboveAByte",
     "i2c-devices = [\n  0xA0,\n  300,\n]\n",
     {},
     "CONFIG:3: an I2C device address must be an 8-bit bus address from 0 to 255, such as 0xA0 (the 7-bit "
     "0x50 shifted left)"},
    {"DeviceWithoutAnAddress",
     "i2c-devices = [{ image = \"id.bin\" }]\n",
     {{"id.bin", "x"}},
     "CONFIG:1: an I2C device needs its address, an 8-bit bus address from 0 to 255, such as 0xA0 (the 7-bit "
     "0x50 shifted left)"},
    {"MissingImage",
     "i2c-devices = [{ address = 0xA0, image = \"missing.bin\" }]\n",
     {},
     "CONFIG:1: image FOLDER/missing.bin: No such file or directory"},
    {"ImageLargerThanTheDevice",
     "i2c-devices = [{ address = 0xA0, image = \"big.bin\" }]\n",
     {{"big.bin", std::string(257, 'x')}},
     "CONFIG:1: image FOLDER/big.bin has 257 bytes, more than the device's 256"},
    {"ImageThatIsAFolder",
     "eeprom = \"images\"\n",
     {{"images/a.bin", "x"}},
     "CONFIG:1: eeprom FOLDER/images is not a regular file"},
    {"EepromImageTooLarge",
     "eeprom = \"big.bin\"\n",
     {{"big.bin", std::string(65537, 'x')}},
     "CONFIG:1: eeprom FOLDER/big.bin has 65537 bytes, more than the EEPROM's 65536"},
    {"ModuleOfUnknownType",
     "module = \"xfp\"\n",
     {},
     "CONFIG:1: module must be \"sfp\", \"qsfp\", \"qsfp-dd\", \"osfp\", \"none\" or a table such as { type = "
     "\"sfp\", serial = \"S1\" }"},
    {"ModuleUnknownKey",
     "module = { type = \"sfp\", colour = \"red\" }\n",
     {},
     "CONFIG:1: unknown key 'colour'; a module takes type, vendor, oui, part-number, revision, serial, date, "
     "wavelength, calibration, thresholds, rx-power, bad-checksum, image, power-up-ms and power-class"},
    {"PowerClassOnAnSfp",
     "module = { type = \"sfp\", power-class = 3 }\n",
     {},
     "CONFIG:1: power-class is for a CMIS module (qsfp-dd or osfp)"},
    {"ModuleVendorTooLong",
     "module = { vendor = \"A VENDOR NAME OF MORE THAN SIXTEEN\" }\n",
     {},
     "CONFIG:1: vendor must be printable ASCII of at most 16 characters"},
    {"ModuleThresholdsOutOfOrder",
     "module = { thresholds = { temperature = [70, -10, 75, -5] } }\n",
     {},
     "CONFIG:1: temperature: the levels must rise from low alarm to low warning, high warning, high alarm"},
    {"ModuleThresholdsNotFour",
     "module = { thresholds = { supply = [3.6, 3.0] } }\n",
     {},
     "CONFIG:1: supply must be four numbers in V: high alarm, low alarm, high warning, low warning"},
    {"QsfpCalibratedOutside",
     "module = { type = \"qsfp\", calibration = \"external\" }\n",
     {},
     "CONFIG:1: calibration = \"external\" is for an SFP; a QSFP calibrates itself"},
    {"QsfpWithoutDiagnosticsChecksum",
     "module = { type = \"qsfp\", bad-checksum = \"diagnostics\" }\n",
     {},
     "CONFIG:1: bad-checksum must be \"base\" or \"extended\" (a QSFP has no CC_DMI)"},
    {"ListenOnAName", "listen = \"example.com\"\n", {}, "CONFIG:1: listen must be an IPv4 address such as 127.0.0.1"},
    {"ListenAsANumber", "listen = 127\n", {}, "CONFIG:1: listen must be an IPv4 address in quotes"},
    {"MissingEepromFolder", "eeprom-dir = \"nowhere\"\n", {}, "CONFIG:1: eeprom-dir FOLDER/nowhere is not a folder"},
    {"NoFileThere", "", {}, "FOLDER/none.toml: cannot read it: No such file or directory"},
    {"NoPortInEither", "boards = 2\n", {}, "--port is required, unless the --config file gives port", {}},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigRefused, testing::ValuesIn(badFiles),
                         [](const testing::TestParamInfo<BadFile>& test) { return test.param.name; });

// Files made to cost boardsim as much as they can: each is refused with
// status 2 and its one line, within a bound of time and memory far above
// what the refusal needs (the machine is shared) and far below what each
// once cost: a crash in the parser, 2.27 GB, minutes, a wait for ever.
struct HostileFile {
    // The name doubles as the test's name, under the same limits as in the other tables.
    std::string name;
    // Makes the file in the folder and returns what --config names.
    std::function<std::filesystem::path(const ConfigFolder&)> make;
    // Compared whole: this test has no "..." form.
    std::string said;  // as for BadFile
};

void PrintTo(const HostileFile& file, std::ostream* out) { *out << file.name; }

// Reserves the full length at once, since some texts are built from 100000 pieces.
std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

// Gives a make function for cases that need only ordinary files. The texts are moved into the
// lambda, which owns them, and they reach the disk only when the test runs and has its folder.
std::function<std::filesystem::path(const ConfigFolder&)> written(std::string config, Files files = {}) {
    return [config = std::move(config), files = std::move(files)](const ConfigFolder& folder) {
        return folder.writeAll(config, files);
    };
}

class ConfigHostile : public testing::TestWithParam<HostileFile> {};

// Measures the whole life of the process, from its start to its exit, and then checks the message
// as strictly as for the other refused files.
TEST_P(ConfigHostile, IsRefusedWithinBoundsOfTimeAndMemory) {
    // 256 MiB, in the KiB that peakKib() counts.
    constexpr std::size_t mostKib = 256 * 1024;
    const ConfigFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const HostileFile& hostile = GetParam();
    const std::filesystem::path config = hostile.make(folder);
    const auto start = Clock::now();
    // The port is valid, so only the file can be the reason for a refusal.
    Program program({"--port", "0", "--config", config.string()});
    // The wait is given a limit of its own, because a program that hangs on its input would
    // otherwise hang the test.
    ASSERT_EQ(program.exitStatus(20s), 2) << program.allErrors();
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_LT(program.peakKib(), mostKib);
    EXPECT_EQ(program.allOutput(), "");
    std::string said = std::regex_replace(hostile.said, std::regex("CONFIG"), config.string());
    said = "boardsim: " + std::regex_replace(said, std::regex("FOLDER"), folder.path.string());
    EXPECT_EQ(program.allErrors(), said + "\n");
}

// These two must stand above the table: variables in one source file are initialised from top to
// bottom, and the table copies their text.
const std::string tooManyParts = "a key of more than 16 parts (a.b.c has 3); boardsim's keys have one";
const std::string tooDeep = "lists and tables nested more than 16 deep; boardsim's nest two deep";

const HostileFile hostileFiles[] = {
    {"DottedKeyOf35000Parts", written("port = 0\n" + repeated("a.", 34999) + "a = 1\n"), "CONFIG:2: " + tooManyParts},
    {"TableHeaderOf35000Parts", written("\n[" + repeated("a.", 34999) + "a]\n"), "CONFIG:2: " + tooManyParts},
    {"KeyOf17PartsInAnInlineTable", written("faults = { " + repeated("a.", 16) + "a = 1 }\n"),
     "CONFIG:1: " + tooManyParts},
    {"ListsNested100000Deep", written("x = " + repeated("[", 100000) + repeated("]", 100000) + "\n"),
     "CONFIG:1: " + tooDeep},
    {"InlineTablesNested30000Deep", written("x = " + repeated("{ a = ", 30000) + "1" + repeated(" }", 30000) + "\n"),
     "CONFIG:1: " + tooDeep},
    {"ManyEntries", written("boards = 2\n" + repeated("[[board]]\nboards = 1\n", 5000)),
     "CONFIG:8194: more than 4096 board entries; a range such as boards = \"0-99\" serves many boards"},
    {"RangesThatNameEveryBoardOverAndOver",
     written("boards = 65535\n" + repeated("[[board]]\nboards = \"0-65534\"\n", 4000)),
     "CONFIG:35: the board entries name more than 1048576 boards in all (each board once per entry that names it)"},
    // Each entry once held a 64 KiB buffer for its 1-byte image; one more
    // key then refuses the file once every image has been read.
    {"EntriesThatEachNameAnImage",
     written("boards = 2\n" + repeated("[[board]]\nboards = 1\neeprom = \"one.bin\"\n", 4000) + "colour = 1\n",
             {{"one.bin", "x"}}),
     "CONFIG:12002: unknown key 'colour'; a board entry takes boards, seed, load, temperature, faults, i2c-devices, "
     "eeprom and module"},
    {"AFifo",
     [](const ConfigFolder& folder) {
         // Opening a FIFO to read waits until something opens it to write, and nothing here does.
         // The program must therefore look at the kind of file before an open that could block.
         const auto fifo = folder.path / "boards.toml";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
         return fifo;
     },
     "CONFIG: it is a FIFO, not a regular file"},
    {"AFolder",
     [](const ConfigFolder& folder) {
         // The folder takes the configuration file's own name. The case after it needs nothing in
         // the folder: it names /dev/zero, which can be read without end.
         std::filesystem::create_directory(folder.path / "boards.toml");
         return folder.path / "boards.toml";
     },
     "CONFIG: it is a folder, not a regular file"},
    {"ADevice", [](const ConfigFolder&) { return std::filesystem::path("/dev/zero"); },
     "/dev/zero: it is a device, not a regular file"},
    {"AnImageThatIsAFifo",
     [](const ConfigFolder& folder) {
         // Here the configuration is an ordinary file and the FIFO is what it names, so the check
         // must cover images as well. The message gives the line of the key.
         EXPECT_EQ(::mkfifo((folder.path / "image.bin").c_str(), 0600), 0) << std::strerror(errno);
         return folder.write("boards.toml", "eeprom = \"image.bin\"\n");
     },
     "CONFIG:1: eeprom FOLDER/image.bin is not a regular file"},
    // The name would end at the NUL and open image.bin.
    {"APathHoldingANul", written("eeprom = \"image.bin\\u0000.other\"\n", {{"image.bin", "x"}}),
     "CONFIG:1: eeprom holds a NUL character (\\u0000)"},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigHostile, testing::ValuesIn(hostileFiles),
                         [](const testing::TestParamInfo<HostileFile>& test) { return test.param.name; });

}  // namespace

// boardsim's options resolved over its configuration file into the
// simulator's settings: which says what, and what is refused, as a table of
// command lines and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/program_options.h"
#include "temp_folder.h"

namespace {

using boardsim::ProgramOptions;

// Each row takes one of two courses. With an empty refusal the command line must resolve, and
// check is called on the result, so such a row needs a real function. With a refusal the row
// leaves check as {}; the test never reaches the call, which would throw std::bad_function_call.
struct Resolution {
    std::string name;
    std::vector<std::string> arguments;  // after "boardsim"
    std::string file;                    // TOML given as --config when not empty
    std::function<void(const ProgramOptions&)> check;
    std::string refusal{};  // what the OptionError says instead, in part
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const Resolution& resolution, std::ostream* out) { *out << resolution.name; }

class Options : public testing::TestWithParam<Resolution> {};

// The configuration file is read outside the try block, so only an OptionError from
// readCommandLine or resolveOptions can count as the refusal a row expects.
TEST_P(Options, ResolveAsTheRulesSay) {
    const Resolution& resolution = GetParam();
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::vector<std::string> arguments{"boardsim"};
    arguments.insert(arguments.end(), resolution.arguments.begin(), resolution.arguments.end());
    std::optional<boardsim::ConfigFile> file;
    if (!resolution.file.empty()) {
        const auto path = folder.path / "boards.toml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so ConfigFile finds the whole text on the next line.
        std::ofstream(path) << resolution.file;
        file.emplace(path);
    }
    // The pointers refer to the strings in arguments, which must not be changed or destroyed while
    // argv is in use.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    try {
        const auto line = boardsim::readCommandLine(static_cast<int>(argv.size()), argv.data());
        const ProgramOptions options = boardsim::resolveOptions(line, file ? &*file : nullptr);
        // A failed ASSERT returns from the test body, so a row that should have been refused does
        // not go on to call its empty check.
        ASSERT_TRUE(resolution.refusal.empty()) << "resolved, not refused with " << resolution.refusal;
        resolution.check(options);
    } catch (const boardsim::OptionError& error) {
        ASSERT_FALSE(resolution.refusal.empty()) << "refused: " << error.what();
        // Only part of the message is compared, because its start may hold the temporary folder's
        // path, which differs from run to run.
        EXPECT_NE(std::string(error.what()).find(resolution.refusal), std::string::npos) << error.what();
    }
}

const std::string rack = R"(port = 40001
boards = 3
listen = "127.0.0.2"
seed = 5
load = 150
[[board]]
boards = 1
load = 250
seed = 99
i2c-devices = [0x50]
)";

const Resolution resolutions[] = {
    {"KeepAliveIsOnWithShortTimesByDefault",
     {"--port", "0"},
     "",
     [](const ProgramOptions& options) {
         const auto& keepAlive = options.config.keepAlive;
         EXPECT_TRUE(keepAlive.on);
         EXPECT_EQ(keepAlive.idleSeconds, 10);
         EXPECT_EQ(keepAlive.intervalSeconds, 2);
         EXPECT_EQ(keepAlive.probes, 3);
     }},
    {"KeepAliveTimesAsGiven",
     {"--port", "0", "--keepalive", "30,5,4"},
     "",
     [](const ProgramOptions& options) {
         const auto& keepAlive = options.config.keepAlive;
         EXPECT_TRUE(keepAlive.on);
         EXPECT_EQ(keepAlive.idleSeconds, 30);
         EXPECT_EQ(keepAlive.intervalSeconds, 5);
         EXPECT_EQ(keepAlive.probes, 4);
     }},
    {"KeepAliveOff",
     {"--port", "0", "--keepalive", "off"},
     "",
     [](const ProgramOptions& options) { EXPECT_FALSE(options.config.keepAlive.on); }},
    {"DefaultsWithAPortAlone",
     {"--port", "0"},
     "",
     [](const ProgramOptions& options) {
         EXPECT_EQ(options.config.firstPort, 0);
         EXPECT_EQ(options.config.boards, 1u);
         EXPECT_EQ(options.config.listenAddress, "127.0.0.1");
         EXPECT_EQ(options.config.seed, 1u);
         // An absent control port is an empty optional, which differs from a port of 0: the row
         // that gives --control 0 expects a value of 0.
         EXPECT_FALSE(options.controlPort);
         EXPECT_FALSE(options.trace);
         // The size is asserted first because indexing an empty vector is undefined.
         ASSERT_EQ(options.config.settings.size(), 1u);
         EXPECT_EQ(options.config.settings[0].loadMilliamps, 100);
     }},
    {"TheFileAlone",
     {},
     rack,
     [](const ProgramOptions& options) {
         EXPECT_EQ(options.config.firstPort, 40001);
         EXPECT_EQ(options.config.boards, 3u);
         EXPECT_EQ(options.config.listenAddress, "127.0.0.2");
         // Board 0 has no table of its own and takes the file's general load of 150, while board 1
         // takes 250 from its table.
         EXPECT_EQ(options.config.settings[0].loadMilliamps, 150);
         EXPECT_EQ(options.config.settings[1].loadMilliamps, 250);
         EXPECT_EQ(options.config.setups[1].seed, 99u);
         ASSERT_TRUE(options.config.setups[1].i2cDevices);
         EXPECT_EQ(options.config.setups[1].i2cDevices->at(0).address, 0x50);
     }},
    {"OptionsOverrideTheProgramKeys",
     {"--port", "0", "--boards", "2", "--listen", "127.0.0.3", "--control", "0"},
     rack,
     [](const ProgramOptions& options) {
         EXPECT_EQ(options.config.firstPort, 0);
         EXPECT_EQ(options.config.boards, 2u);
         EXPECT_EQ(options.config.listenAddress, "127.0.0.3");
         EXPECT_EQ(options.controlPort, 0);
         // There is one settings entry per board after overriding: 2 from the option, not 3 from
         // the file.
         EXPECT_EQ(options.config.settings.size(), 2u);
     }},
    {"AnOptionForEveryBoardReplacesWhatTheFileSaysOfOne",
     {"--seed", "7", "--i2c-devices", "none"},
     rack,
     [](const ProgramOptions& options) {
         EXPECT_EQ(options.config.seed, 7u);
         EXPECT_TRUE(options.config.i2cDevices.empty());
         // Board 1's own seed 99 and device 0x50 must be cleared, not just outvoted in the general
         // settings.
         for (const auto& setup : options.config.setups) EXPECT_FALSE(setup.seed || setup.i2cDevices);
     }},
    {"ARangedOptionOverridesTheFileForItsBoardsOnly",
     {"--load", "1-2:300", "--fault", "0:delay=20"},
     rack,
     [](const ProgramOptions& options) {
         EXPECT_EQ(options.config.settings[0].loadMilliamps, 150);
         // Board 1 had 250 from its own table, and board 2 had the general 150; the range 1-2
         // replaces both with 300.
         EXPECT_EQ(options.config.settings[1].loadMilliamps, 300);
         EXPECT_EQ(options.config.settings[2].loadMilliamps, 300);
         EXPECT_EQ(options.config.faults[0].replyDelay.count(), 20);
         EXPECT_EQ(options.config.faults[1].replyDelay.count(), 0);
         EXPECT_EQ(options.config.setups[1].seed, 99u);  // kept: --seed was not given
     }},
    {"NoPortAnywhere", {"--boards", "2"}, "", {}, "--port is required"},
    {"PortsPastTheLast", {"--port", "65535", "--boards", "2"}, "", {}, "would need ports above 65535"},
    {"FewerBoardsThanTheFileNames", {"--boards", "1"}, rack, {}, "boards.toml:7: boards 1: there is 1 board"},
    {"AListenAddressThatIsNotOne",
     {"--port", "0", "--listen", "localhost"},
     "",
     {},
     "--listen 'localhost': not an IPv4 address"},
    {"ARangeBeyondTheBoards", {"--port", "0", "--load", "1:200"}, "", {}, "--load '1:200': boards are N or N-M"},
};

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(CommandLinesAndFiles, Options, testing::ValuesIn(resolutions),
                         [](const auto& test) { return test.param.name; });

}  // namespace

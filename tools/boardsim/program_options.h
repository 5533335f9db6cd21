// The boardsim program's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boardsim/config_file.h"
#include "boardsim/simulator.h"

namespace boardsim {

struct ProgramOptions {
    SimulatorConfig config;  // trace not set: the program decides where it goes
    bool trace = false;
    std::optional<std::uint16_t> controlPort{};  // --control: serve the control endpoint there
};

// A bad command line; what() names the option and what is wrong with it.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --help: what() is the usage text.
class HelpRequested : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --version: what() is the line to print ("boardsim 1.0.0").
class VersionRequested : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the command line says, as given: an option that is absent is empty.
// The values are checked when they are resolved, bar the ranges and the
// folder that CLI11 checks as it reads them.
struct CommandLine {
    std::optional<unsigned> port{};
    std::optional<std::size_t> boards{};
    std::optional<std::string> listen{};
    std::optional<std::string> configFile{};
    std::optional<std::uint16_t> controlPort{};
    std::optional<std::string> seed{};
    std::optional<std::string> eepromDir{};
    std::optional<std::string> i2cDevices{};
    std::optional<std::string> keepAlive{};
    std::vector<std::string> faults{}, loads{}, temperatures{};
    bool trace = false;
};

// Declares the options and reads them. Throws OptionError, HelpRequested or
// VersionRequested.
CommandLine readCommandLine(int argc, const char* const* argv);

// The simulator's settings from the command line over the configuration
// file (null when none was given): the file first, then every option given
// overrides what it says, and an option for every board replaces what the
// file says of any board. Throws OptionError (for what the file says wrong,
// "FILE:LINE: what is wrong").
ProgramOptions resolveOptions(const CommandLine& line, const ConfigFile* file);

// Reads the command line, then --config's file, if any, and resolves them.
ProgramOptions parseProgramOptions(int argc, const char* const* argv);

}  // namespace boardsim

// The boardsim program's command line.
#pragma once

#include <stdexcept>
#include <string>

#include "boardsim/simulator.h"

namespace boardsim {

struct ProgramOptions {
    SimulatorConfig config;  // trace not set: the program decides where it goes
    bool trace = false;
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

// Throws OptionError, HelpRequested or VersionRequested.
ProgramOptions parseProgramOptions(int argc, const char* const* argv);

}  // namespace boardsim

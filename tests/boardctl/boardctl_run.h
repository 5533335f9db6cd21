// Running boardctl as a user would, for the tests.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace boardctltest {

// boardctl with the arguments; BOARDCTL_BOARD is removed from its environment
// unless environmentChanges sets it. Its standard input holds `input`.
inline ProgramResult boardctl(const std::vector<std::string>& arguments,
                              std::vector<std::string> environmentChanges = {}, const std::string& input = "") {
    environmentChanges.insert(environmentChanges.begin(), "BOARDCTL_BOARD");
    return runProgram(BOARDCTL_PATH, arguments, environmentChanges, input);
}

// The arguments with --board HOST:PORT in front.
inline std::vector<std::string> onBoard(const std::string& board, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--board", board});
    return arguments;
}

}  // namespace boardctltest

// Running the real boardctl and boardsim binaries from a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace boardctltest {

struct ProgramResult {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program to its end in this process's environment with the changes
// made ("NAME=value" sets NAME, "NAME" alone removes it), and collects both
// output streams. Its standard input holds `input`, then ends.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environmentChanges = {}, const std::string& input = "");

// A program that runs beside the test, its standard output read line by line.
class ChildProcess {
public:
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its standard output, without the newline; nothing when
    // none came within the timeout or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Sends the signal and returns the exit status (-1 when a signal ended it).
    int stop(int signal);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace boardctltest

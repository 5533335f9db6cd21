// Running the example programs as their users would, the board they read,
// and the pages that quote them.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#  include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "board_fixture.h"

namespace boardtest {

// The board that the examples read: VCC at 3.30 V, the address 192.168.1.10.
class ExampleBoard : public FakeBoard {
public:
    ExampleBoard() {
        setRegister(39, 845);  // 3.30 V with eight fractional bits
        setRegister(4, 0xA8C0);
        setRegister(3, 0x0A01);
    }
};

// What an example prints for that board.
inline constexpr const char* exampleOutput = "VCC 3.301 V, board address 192.168.1.10\n";

inline std::string fileText(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a command line with its errors joined to its output; gives the output
// and the program's exit code (-1 when it did not exit normally).
inline std::string runProgram(const std::string& commandLine, int& exitCode) {
#if defined(_WIN32)
    // cmd.exe strips one pair of quotes around the whole line.
    FILE* pipe = ::_popen(("\"" + commandLine + " 2>&1\"").c_str(), "r");
#else
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
#endif
    std::string output;
    char chunk[256];
    while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
#if defined(_WIN32)
    exitCode = pipe == nullptr ? -1 : ::_pclose(pipe);
#else
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return output;
}

// The page quotes the example's source whole, as it stands.
inline void expectQuotedWhole(const char* page, const char* source) {
    EXPECT_NE(fileText(page).find(fileText(source)), std::string::npos) << page << " must quote " << source << " whole";
}

}  // namespace boardtest

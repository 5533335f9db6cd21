// Running the example programs as their users would, and reading the pages
// that quote them.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#  include <sys/wait.h>
#endif

namespace boardtest {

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

}  // namespace boardtest

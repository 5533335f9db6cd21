// The Windows page's example, run as a Windows user would run it: a C
// program beside boardlink.dll, linked through its import library.
#include <gtest/gtest.h>
#include <winsock2.h>  // brings <windows.h>, after itself as it must

#include <cstdlib>
#include <string>

#include "example_runner.h"

namespace boardtest {
namespace {

// The example's path: it is built beside this test program and the DLL.
std::string examplePath() {
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string result(path, length);
    return result.substr(0, result.find_last_of('\\') + 1) + "windows_caller.exe";
}

// Runs the example with its output and errors, and gives its exit code.
std::string runExample(const std::string& arguments, int& exitCode) {
    return runProgram("\"" + examplePath() + "\" " + arguments, exitCode);
}

TEST(WindowsExample, TheWindowsPageShowsTheExampleAsItStands) { expectQuotedWhole(WINDOWS_PAGE, EXAMPLE_SOURCE); }

TEST(WindowsExample, ReadsTheBoardThroughTheDll) {
    ExampleBoard board;
    int exitCode = -1;
    const std::string output = runExample("127.0.0.1 " + std::to_string(board.port()), exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, exampleOutput);
    EXPECT_EQ(board.registerValue(53), 330);
    EXPECT_EQ(board.registerValue(2), 3);
}

TEST(WindowsExample, NamesTheWindowsSocketsCauseWhenNothingListens) {
    const RefusingPort nothingListens;
    // A refused attempt ends at once, but a Wine server busy with other
    // programs may take longer than the 3 s bound to say so, which the
    // example would then report as a time-out. The child inherits a bound
    // that no refusal waits for.
    ASSERT_EQ(::_putenv_s("BOARDLINK_CONNECT_TIMEOUT_MS", "60000"), 0);
    int exitCode = -1;
    const std::string output = runExample("127.0.0.1 " + std::to_string(nothingListens.port()), exitCode);
    ::_putenv_s("BOARDLINK_CONNECT_TIMEOUT_MS", "");
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("Windows Sockets error 10061"), std::string::npos) << output;  // WSAECONNREFUSED
}

}  // namespace
}  // namespace boardtest

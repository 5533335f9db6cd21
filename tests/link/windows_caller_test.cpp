// The Windows page's example, run as a Windows user would run it: a C
// program beside boardlink.dll, linked through its import library.
#include <gtest/gtest.h>
#include <winsock2.h>  // brings <windows.h>, after itself as it must

#include <string>

#include "board_fixture.h"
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

TEST(WindowsExample, TheWindowsPageShowsTheExampleAsItStands) {
    EXPECT_NE(fileText(WINDOWS_PAGE).find(fileText(EXAMPLE_SOURCE)), std::string::npos)
        << "docs/windows.md must quote examples/windows_caller.c whole";
}

TEST(WindowsExample, ReadsTheBoardThroughTheDll) {
    FakeBoard board;
    board.setRegister(39, 845);  // 3.30 V with eight fractional bits
    board.setRegister(4, 0xA8C0);
    board.setRegister(3, 0x0A01);
    int exitCode = -1;
    const std::string output = runExample("127.0.0.1 " + std::to_string(board.port()), exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, "VCC 3.301 V, board address 192.168.1.10\n");
    EXPECT_EQ(board.registerValue(53), 330);
    EXPECT_EQ(board.registerValue(2), 3);
}

TEST(WindowsExample, NamesTheWindowsSocketsCauseWhenNothingListens) {
    const RefusingPort nothingListens;
    int exitCode = -1;
    const std::string output = runExample("127.0.0.1 " + std::to_string(nothingListens.port()), exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("Windows Sockets error 10061"), std::string::npos) << output;  // WSAECONNREFUSED
}

}  // namespace
}  // namespace boardtest

// The README's C example, run as a user would run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "board_fixture.h"

namespace boardtest {
namespace {

std::string fileText(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    status = ::pclose(pipe);
    return output;
}

TEST(Example, TheReadmeShowsTheExampleAsItStands) {
    EXPECT_NE(fileText(README).find(fileText(EXAMPLE_SOURCE)), std::string::npos)
        << "README.md must quote examples/read_supply.c whole";
}

TEST(Example, SelectsTheSupplyAndPrintsWhatTheBoardReports) {
    FakeBoard board;
    board.setRegister(39, 845);  // 3.30 V with eight fractional bits
    board.setRegister(4, 0xA8C0);
    board.setRegister(3, 0x0A01);
    int status = -1;
    const std::string output = run(std::string(READ_SUPPLY) + " 127.0.0.1 " + std::to_string(board.port()), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "VCC 3.301 V, board address 192.168.1.10\n");
    EXPECT_EQ(board.registerValue(53), 330);
}

TEST(Example, NamesTheCauseWhenNothingListens) {
    const RefusingPort nothingListens;
    int status = -1;
    const std::string output =
        run(std::string(READ_SUPPLY) + " 127.0.0.1 " + std::to_string(nothingListens.port()) + " 2>&1", status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find("Connection refused"), std::string::npos) << output;
}

}  // namespace
}  // namespace boardtest

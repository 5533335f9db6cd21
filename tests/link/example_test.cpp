// The README's C example, run as a user would run it.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "example_runner.h"

namespace boardtest {
namespace {

TEST(Example, TheReadmeShowsTheExampleAsItStands) {
    EXPECT_NE(fileText(README).find(fileText(EXAMPLE_SOURCE)), std::string::npos)
        << "README.md must quote examples/read_supply.c whole";
}

TEST(Example, SelectsTheSupplyAndPrintsWhatTheBoardReports) {
    FakeBoard board;
    board.setRegister(39, 845);  // 3.30 V with eight fractional bits
    board.setRegister(4, 0xA8C0);
    board.setRegister(3, 0x0A01);
    int exitCode = -1;
    const std::string output =
        runProgram(std::string(READ_SUPPLY) + " 127.0.0.1 " + std::to_string(board.port()), exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, "VCC 3.301 V, board address 192.168.1.10\n");
    EXPECT_EQ(board.registerValue(53), 330);
}

TEST(Example, NamesTheCauseWhenNothingListens) {
    const RefusingPort nothingListens;
    int exitCode = -1;
    const std::string output =
        runProgram(std::string(READ_SUPPLY) + " 127.0.0.1 " + std::to_string(nothingListens.port()), exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("Connection refused"), std::string::npos) << output;
}

}  // namespace
}  // namespace boardtest

// The README's C example, run as a user would run it.
#include <gtest/gtest.h>

#include <string>

#include "example_runner.h"

namespace boardtest {
namespace {

// A change to the example has to be made in the README too, or this fails.
TEST(Example, TheReadmeShowsTheExampleAsItStands) { expectQuotedWhole(README, EXAMPLE_SOURCE); }

TEST(Example, SelectsTheSupplyAndPrintsWhatTheBoardReports) {
    ExampleBoard board;
    // Neither exit code expected in this suite is -1, so a value left unset cannot pass.
    int exitCode = -1;
    const std::string output =
        runProgram(std::string(READ_SUPPLY) + " 127.0.0.1 " + std::to_string(board.port()), exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, exampleOutput);
    // Asked of the board itself, which confirms the register's value apart from the text the
    // program prints.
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

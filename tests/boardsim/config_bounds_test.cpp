// The configuration file's bounds at their edges: the most board entries,
// and the most boards that the entries name in all (a board named by two
// entries counts twice), each taken at the bound and refused one past it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "boardsim/config_file.h"
#include "temp_folder.h"

namespace {

struct BoundCase {
    std::string name;
    std::string file;
    std::string refusal;  // empty where the file is taken
};

void PrintTo(const BoundCase& bound, std::ostream* out) { *out << bound.name; }

std::string entries(std::size_t count, const std::string& boards) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "[[board]]\nboards = " + boards + "\n";
    return text;
}

const std::string tooManyEntries = "more than 4096 board entries";
const std::string tooManyBoards = "the board entries name more than 1048576 boards in all";

// 16 entries of 65535 boards name 1048560; single boards make up the rest.
const std::string sixteenRanges = "boards = 65535\n" + entries(16, "\"0-65534\"");

const BoundCase boundCases[] = {
    {"MostEntries", "boards = 2\n" + entries(4096, "1"), ""},
    {"OneEntryTooMany", "boards = 2\n" + entries(4097, "1"), "boards.toml:8194: " + tooManyEntries},
    {"MostBoardsNamed", sixteenRanges + entries(16, "1"), ""},
    {"OneSingleBoardTooMany", sixteenRanges + entries(17, "1"), "boards.toml:67: " + tooManyBoards},
    {"OneBoardTooManyInARange", sixteenRanges + entries(15, "1") + entries(1, "\"0-1\""),
     "boards.toml:65: " + tooManyBoards},
};

class ConfigBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(ConfigBounds, HoldAtTheirEdges) {
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto path = folder.path / "boards.toml";
    std::ofstream(path) << GetParam().file;
    try {
        const boardsim::ConfigFile file(path);
        EXPECT_EQ(GetParam().refusal, "") << "taken, not refused";
    } catch (const boardsim::ConfigError& error) {
        ASSERT_NE(GetParam().refusal, "") << "refused: " << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().refusal), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigBounds, testing::ValuesIn(boundCases),
                         [](const testing::TestParamInfo<BoundCase>& test) { return test.param.name; });

}  // namespace

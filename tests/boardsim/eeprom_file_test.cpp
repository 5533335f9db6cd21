// EEPROM files: named from the board number, replaced whole.
#include "boardsim/eeprom_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "boardsim/simulator.h"

namespace boardsim {
namespace {

namespace fs = std::filesystem;

class EepromFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "boardsim-eeprom-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::unique_ptr<BoardModel::Eeprom> content = std::make_unique<BoardModel::Eeprom>();
};

TEST_F(EepromFile, IsNamedFromTheBoardNumber) {
    EXPECT_EQ(eepromFilePath(dir, 7), dir / "board-0007.eeprom");
    EXPECT_EQ(eepromFilePath(dir, 1023), dir / "board-1023.eeprom");
}

TEST_F(EepromFile, SavedContentReadsBackAndLeavesNoTemporaryFile) {
    for (std::size_t i = 0; i < content->size(); ++i) (*content)[i] = static_cast<std::uint8_t>(i * 7);
    const fs::path file = eepromFilePath(dir, 0);
    ASSERT_EQ(writeEepromFile(file, *content), std::nullopt);
    (*content)[1] = 0;
    ASSERT_EQ(writeEepromFile(file, *content), std::nullopt);  // replaces the earlier file

    auto loaded = std::make_unique<BoardModel::Eeprom>();
    ASSERT_TRUE(readEepromFile(file, *loaded));
    EXPECT_EQ(*loaded, *content);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(EepromFile, MissingFileIsAFreshEeprom) { EXPECT_FALSE(readEepromFile(eepromFilePath(dir, 3), *content)); }

TEST_F(EepromFile, FileOfTheWrongSizeIsRefused) {
    const fs::path file = eepromFilePath(dir, 0);
    std::ofstream(file) << "short";
    EXPECT_THROW(readEepromFile(file, *content), StartError);
}

TEST_F(EepromFile, SaveIntoAMissingDirectorySaysWhy) {
    const auto problem = writeEepromFile(dir / "gone" / "board-0000.eeprom", *content);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("No such file or directory"), std::string::npos) << *problem;
}

}  // namespace
}  // namespace boardsim

// EEPROM files: named from the board number, replaced whole, never through a
// link. (What depends on the user's rights is tested with the program, run
// as a user without privileges: tests/boardsim/program_test.cpp.)
#include "boardsim/eeprom_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "boardsim/simulator.h"
#include "temp_folder.h"

namespace boardsim {
namespace {

namespace fs = std::filesystem;

// Drives the EEPROM file functions against a temporary folder that each test gets afresh. A load
// ends in one of three ways: true with the bytes filled in, false when no file exists, or an
// exception when something unusable is in its place. A save reports through an optional text,
// which is empty on success. The tests check both results and also look at the folder itself: its
// entries, their permissions and any links.
class EepromFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    boardtest::TempFolder temporary;
    // Copied from temporary, so temporary has to stay declared above it: members are initialised
    // in declaration order.
    const fs::path dir = temporary.path;
    // make_unique value-initialises the content, so it starts as zeros; the symbolic link test
    // relies on that.
    std::unique_ptr<BoardModel::Eeprom> content = std::make_unique<BoardModel::Eeprom>();
};

TEST_F(EepromFile, IsNamedFromTheBoardNumber) {
    EXPECT_EQ(eepromFilePath(dir, 7), dir / "board-0007.eeprom");
    EXPECT_EQ(eepromFilePath(dir, 1023), dir / "board-1023.eeprom");
}

TEST_F(EepromFile, SavedContentReadsBackAndLeavesNoTemporaryFile) {
    // Byte 1 becomes 7 here, so setting it to 0 below makes the second save differ from the first.
    for (std::size_t i = 0; i < content->size(); ++i) (*content)[i] = static_cast<std::uint8_t>(i * 7);
    const fs::path file = eepromFilePath(dir, 0);
    ASSERT_EQ(writeEepromFile(file, *content), std::nullopt);
    (*content)[1] = 0;
    ASSERT_EQ(writeEepromFile(file, *content), std::nullopt);  // replaces the earlier file

    auto loaded = std::make_unique<BoardModel::Eeprom>();
    ASSERT_TRUE(readEepromFile(file, *loaded));
    EXPECT_EQ(*loaded, *content);
    // Counts every entry in the folder, so a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(EepromFile, MissingFileIsAFreshEeprom) { EXPECT_FALSE(readEepromFile(eepromFilePath(dir, 3), *content)); }

TEST_F(EepromFile, FileOfTheWrongSizeIsRefused) {
    const fs::path file = eepromFilePath(dir, 0);
    // The unnamed stream is closed at the end of this statement, so the five bytes are on disk
    // before the read.
    std::ofstream(file) << "short";
    EXPECT_THROW(readEepromFile(file, *content), StartError);
}

mode_t permissionsOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
    return status.st_mode & 07777;
}

TEST_F(EepromFile, ASaveKeepsTheFilesPermissionsAndANewFileGetsThoseOfAnyNewFile) {
    const fs::path file = eepromFilePath(dir, 0);
    std::ofstream(file, std::ios::binary) << std::string(eepromSize, 'x');
    for (const mode_t mode : {0644U, 0600U, 0664U}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_EQ(writeEepromFile(file, *content), std::nullopt);
        EXPECT_EQ(permissionsOf(file), mode);
    }
    // The umask belongs to the whole process. It is put back before the assertion, which would
    // leave the test early on failure. With 022, a file asked for with 0666 ends up as 0644.
    const mode_t umaskBefore = ::umask(022);
    const fs::path fresh = eepromFilePath(dir, 1);
    const auto problem = writeEepromFile(fresh, *content);
    ::umask(umaskBefore);
    ASSERT_EQ(problem, std::nullopt);
    EXPECT_EQ(permissionsOf(fresh), 0644U);
}

// A link at the board's file would serve any file that boardsim may read to
// every client, and the first save would put a file in the link's place.
TEST_F(EepromFile, ASymbolicLinkOrAFolderInTheFilesPlaceIsRefused) {
    const fs::path elsewhere = dir / "elsewhere";
    // Of the full EEPROM size, so the refusal can't come from the size check.
    std::ofstream(elsewhere, std::ios::binary) << std::string(eepromSize, 's');
    const fs::path linked = eepromFilePath(dir, 0);
    fs::create_symlink(elsewhere, linked);
    try {
        readEepromFile(linked, *content);
        FAIL() << "read through a symbolic link";
    } catch (const EepromSetupError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "EEPROM file " + linked.string() + " is a symbolic link; boardsim takes only a file of its own");
    }
    EXPECT_EQ((*content)[0], 0) << "bytes of the linked file were loaded";
    EXPECT_TRUE(fs::is_symlink(linked));

    const fs::path notAFile = eepromFilePath(dir, 1);
    fs::create_directory(notAFile);
    EXPECT_THROW(readEepromFile(notAFile, *content), EepromSetupError);
    EXPECT_THROW(checkEepromFolder(elsewhere), EepromSetupError);
    EXPECT_THROW(checkEepromFolder(dir / "missing"), EepromSetupError);
    EXPECT_NO_THROW(checkEepromFolder(dir));
}

TEST_F(EepromFile, SaveIntoAMissingDirectorySaysWhy) {
    const auto problem = writeEepromFile(dir / "gone" / "board-0000.eeprom", *content);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("No such file or directory"), std::string::npos) << *problem;
}

}  // namespace
}  // namespace boardsim

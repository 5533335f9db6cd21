// A board's EEPROM on disk: one file per board, named from the board's number
// only, replaced atomically on every save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/board_model.h"

namespace boardsim {

// DIR/board-0007.eeprom for board 7.
std::filesystem::path eepromFilePath(const std::filesystem::path& dir, std::size_t board);

// Throws EepromSetupError unless dir is a folder that this user may write
// and search: every change is saved there.
void checkEepromFolder(const std::filesystem::path& dir);

// Removes from dir the temporary files that saves of boards 0 to boards-1
// left when boardsim was killed during them (board-0001.eeprom.XXXXXXXX),
// and only those: regular files, named as a save names its own. Returns
// what it removed; what it could not remove it leaves, and says why there.
std::vector<std::filesystem::path> removeLeftoverSaves(const std::filesystem::path& dir, std::size_t boards,
                                                       std::vector<std::string>& problems);

// Fills content from the file and returns true; false when there is no file.
// Throws EepromSetupError for a symbolic link, anything but a regular file,
// or a file that this user may not write, and StartError when the file
// cannot be read or is not exactly 64 KiB.
bool readEepromFile(const std::filesystem::path& file, BoardModel::Eeprom& content);

// Writes a temporary file beside `file` and renames it over `file`, so that
// the file always holds a whole EEPROM; the file keeps its permissions.
// Returns what went wrong, if anything.
std::optional<std::string> writeEepromFile(const std::filesystem::path& file, const BoardModel::Eeprom& content);

}  // namespace boardsim

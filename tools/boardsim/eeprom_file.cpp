/*
 * Keeps each board's EEPROM in a file whose name is computed from the board's number, with no
 * state held between calls. Checking the folder and reading a file report failure by throwing,
 * with the errno text in the message where a system call failed. Cleaning up and writing hand
 * their problems back as text instead, so that the caller can carry on. Files are looked at with
 * lstat before they are read or removed, so a link is seen as a link and not as what it names.
 */
#include "boardsim/eeprom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "boardsim/start_error.h"
#include "replacing_file.h"

namespace boardsim {
namespace {

// Reads errno as it is now: a caller that does other work after the failure has to keep errno and
// put it back first.
std::string describeErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

// One read may deliver fewer bytes than asked for, so this goes on until count is used up. On
// false, errno tells why.
bool readAll(int fd, std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::read(fd, bytes, count);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // the file ended early: it shrank while being read
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// Four digits are the least, not the most: board 12345 gives board-12345.eeprom.
std::filesystem::path eepromFilePath(const std::filesystem::path& dir, std::size_t board) {
    char name[32];
    std::snprintf(name, sizeof name, "board-%04zu.eeprom", board);
    return dir / name;
}

void checkEepromFolder(const std::filesystem::path& dir) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) throw EepromSetupError(describeErrno("EEPROM folder " + dir.string()));
    if (!S_ISDIR(status.st_mode)) throw EepromSetupError("EEPROM folder " + dir.string() + " is not a folder");
    // A save creates and renames files inside the folder, which takes both write and search
    // permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw EepromSetupError(describeErrno("EEPROM folder " + dir.string() +
                                             " is not one this user may write, and every change is saved there"));
}

std::vector<std::filesystem::path> removeLeftoverSaves(const std::filesystem::path& dir, std::size_t boards,
                                                       std::vector<std::string>& problems) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
        const std::filesystem::path& path = entry->path();
        const std::string name = path.filename().string();
        // board-NNNN.eeprom.XXXXXXXX: the number is that of a board of ours.
        const auto dot = name.find('.');
        if (!name.starts_with("board-") || dot == std::string::npos) continue;
        std::size_t board = 0;
        const auto [after, failed] = std::from_chars(name.data() + 6, name.data() + dot, board);
        // In board-0012.eeprom.XXXXXXXX the dot is at 10, and characters 6 to 9 give board 12. The
        // digits must reach right up to the dot, and with 12 boards or fewer this file stays.
        if (failed != std::errc{} || after != name.data() + dot || board >= boards) continue;
        if (!toolfiles::isTemporaryFileOf(path, eepromFilePath(dir, board))) continue;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::unlink(path.c_str()) == 0)
            removed.push_back(path);
        else
            problems.push_back(describeErrno("cannot remove " + path.string()));
    }
    // A listing that breaks off is reported, and what was removed until then is still returned.
    if (error) problems.push_back("cannot list EEPROM folder " + dir.string() + ": " + error.message());
    return removed;
}

bool readEepromFile(const std::filesystem::path& file, BoardModel::Eeprom& content) {
    const std::string name = file.string();
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        // Only a missing file counts as none, and content is then left untouched; any other
        // failure throws.
        if (errno == ENOENT) return false;
        throw StartError(describeErrno("cannot read EEPROM file " + name));
    }
    // A link would serve whatever file it names to every client, and the
    // first save would replace the link with a file of boardsim's own.
    if (S_ISLNK(status.st_mode))
        throw EepromSetupError("EEPROM file " + name + " is a symbolic link; boardsim takes only a file of its own");
    if (!S_ISREG(status.st_mode)) throw EepromSetupError("EEPROM file " + name + " is not a regular file");
    if (::access(file.c_str(), W_OK) != 0)
        throw EepromSetupError(
            describeErrno("EEPROM file " + name + " is not one this user may write, and every change is saved there"));
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw StartError(describeErrno("cannot read EEPROM file " + name));
    // Type and size are taken from the open descriptor, since the path may by now name another
    // file than the one lstat saw. O_NOFOLLOW makes open fail if that is a link.
    const bool sized =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) == eepromSize;
    const bool complete = sized && readAll(fd, content.data(), content.size());
    // close may overwrite errno, which the message below still needs.
    const int readErrno = errno;
    ::close(fd);
    if (!sized)
        throw StartError("EEPROM file " + name + " has " + std::to_string(status.st_size) + " bytes, not " +
                         std::to_string(eepromSize));
    if (!complete) {
        errno = readErrno;
        throw StartError(describeErrno("cannot read EEPROM file " + name));
    }
    return true;
}

std::optional<std::string> writeEepromFile(const std::filesystem::path& file, const BoardModel::Eeprom& content) {
    try {
        toolfiles::ReplacingFile replacing(file);
        replacing.commit(content);
    } catch (const toolfiles::FileError& error) {
        return error.what();
    }
    return std::nullopt;
}

}  // namespace boardsim

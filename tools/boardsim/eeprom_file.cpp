#include "boardsim/eeprom_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "boardsim/simulator.h"

namespace boardsim {
namespace {

std::string describeErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::filesystem::path eepromFilePath(const std::filesystem::path& dir, std::size_t board) {
    char name[32];
    std::snprintf(name, sizeof name, "board-%04zu.eeprom", board);
    return dir / name;
}

bool readEepromFile(const std::filesystem::path& file, BoardModel::Eeprom& content) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    const auto size = std::filesystem::file_size(file, error);
    if (error) throw StartError("cannot read EEPROM file " + file.string() + ": " + error.message());
    if (size != eepromSize)
        throw StartError("EEPROM file " + file.string() + " has " + std::to_string(size) + " bytes, not " +
                         std::to_string(eepromSize));
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size())))
        throw StartError("cannot read EEPROM file " + file.string());
    return true;
}

std::optional<std::string> writeEepromFile(const std::filesystem::path& file, const BoardModel::Eeprom& content) {
    // mkstemp makes a fresh file of our own: nothing planted under the
    // temporary name can be written through.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return describeErrno("cannot create a file beside " + file.string());
    const bool written = writeAll(fd, content.data(), content.size());
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        if (!written) errno = writeErrno;
        std::string problem = describeErrno("cannot write " + temporary);
        ::unlink(temporary.c_str());
        return problem;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        std::string problem = describeErrno("cannot replace " + file.string());
        ::unlink(temporary.c_str());
        return problem;
    }
    return std::nullopt;
}

}  // namespace boardsim

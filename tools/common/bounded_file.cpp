#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace toolfiles {

namespace {

// Read in steps of this much, so that a bound of a MiB costs what the content needs.
constexpr std::size_t readStep = 64 * 1024;

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Until the end, or one byte past the bound (which is refused).
std::string readUpTo(int fd, std::size_t maxBytes, std::size_t expected) {
    std::string content(std::min(expected, maxBytes) + 1, '\0');
    std::size_t got = 0;
    while (true) {
        if (got == content.size()) {
            if (got > maxBytes) throw FileTooLarge("it holds more than " + std::to_string(maxBytes) + " bytes");
            content.resize(std::min(got + readStep, maxBytes + 1));
        }
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    content.shrink_to_fit();
    return content;
}

// Closes the descriptor however the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string readRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw FileError(std::string("cannot read it: ") + std::strerror(errno));
    const Descriptor open{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw FileError(std::string("cannot read it: ") + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) {
        const std::string kind = kindOf(status.st_mode);
        throw FileError(kind.starts_with("a ") ? "it is " + kind + ", not a regular file" : "it is " + kind);
    }
    return readUpTo(fd, maxBytes, static_cast<std::size_t>(status.st_size));
}

std::string readBoundedStream(int fd, std::size_t maxBytes) { return readUpTo(fd, maxBytes, readStep); }

}  // namespace toolfiles

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

namespace boardlink::platform {

bool environmentValue(const char* name, char* buffer, std::size_t size) {
    const char* value = ::secure_getenv(name);
    if (value == nullptr || *value == '\0') return false;
    const std::size_t length = std::strlen(value);
    if (length >= size) return false;
    std::memcpy(buffer, value, length + 1);
    return true;
}

namespace {

// Standard error when no description of its own could be made for it: a
// write there goes out only when a poll says that it can.
constinit OutputHandle polledOutput = noOutput;

// procfs and sysfs files pass as regular files of the process's user, but
// writing a trace line to one changes the process or the system.
bool onProcOrSys(int file) {
    constexpr long procMagic = 0x9fa0;
    constexpr long sysMagic = 0x62656572;
    struct statfs system {};
    if (::fstatfs(file, &system) != 0) return true;
    const auto type = static_cast<long>(system.f_type);
    return type == procMagic || type == sysMagic;
}

}  // namespace

OutputHandle standardError() {
    const int cause = errno;
    struct stat status {};
    OutputHandle output = STDERR_FILENO;
    if (::fstat(STDERR_FILENO, &status) == 0 && !S_ISREG(status.st_mode)) {
        // Setting O_NONBLOCK on descriptor 2 itself would change it for the
        // whole process and for whoever shares the pipe; a description of
        // our own changes nothing else. A regular file never waits, and
        // opened again it would be written at its end, past what the
        // process writes at its own offset.
        const int own = ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            output = own;
        } else {
            polledOutput = STDERR_FILENO;  // a socket, or no /proc
        }
    }
    errno = cause;
    return output;
}

OutputHandle openAppending(const char* path) {
    const int cause = errno;
    // O_NONBLOCK: opening a FIFO with no reader fails at once rather than
    // waiting for one; any other FIFO, or a device, fails the check below.
    int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat status {};
    if (file >= 0 && (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
                      onProcOrSys(file))) {
        ::close(file);
        file = noOutput;
    }
    errno = cause;
    return file < 0 ? noOutput : file;
}

void closeOutput(OutputHandle output) {
    if (output == noOutput || output == STDERR_FILENO) return;
    const int cause = errno;
    ::close(output);
    errno = cause;
}

std::size_t writeOnce(OutputHandle output, const char* bytes, std::size_t count) {
    const int cause = errno;
    std::size_t written = 0;
    pollfd room{output, POLLOUT, 0};
    if (output != polledOutput || (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0)) {
        ssize_t n;
        while ((n = ::write(output, bytes, count)) < 0 && errno == EINTR) {
        }
        written = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    errno = cause;
    return written;
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

void afterForkInChild(void (*action)()) { ::pthread_atfork(nullptr, nullptr, action); }

}  // namespace boardlink::platform

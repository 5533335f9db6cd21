#include <fcntl.h>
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

OutputHandle standardError() { return STDERR_FILENO; }

OutputHandle openAppending(const char* path) {
    const int cause = errno;
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    errno = cause;
    return file < 0 ? noOutput : file;
}

void writeOnce(OutputHandle output, const char* bytes, std::size_t count) {
    const int cause = errno;
    while (::write(output, bytes, count) < 0 && errno == EINTR) {
    }
    errno = cause;
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace boardlink::platform

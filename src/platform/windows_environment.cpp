#include <windows.h>

#include <mutex>

#include "platform/environment.h"
#include "platform/lock.h"

namespace boardlink::platform {

namespace {

HANDLE handleOf(OutputHandle output) { return reinterpret_cast<HANDLE>(output); }

// Windows appends each write to an append-only file whole, but Wine finds the
// end and then writes there, so that two threads may write at the same place
// and one line is lost. The threads of a process take turns.
constinit Lock writing;

}  // namespace

bool environmentValue(const char* name, char* buffer, std::size_t size) {
    const DWORD cause = ::GetLastError();
    const DWORD length = ::GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
    ::SetLastError(cause);
    return length > 0 && length < size;
}

OutputHandle standardError() {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    return error == INVALID_HANDLE_VALUE ? noOutput : reinterpret_cast<OutputHandle>(error);
}

OutputHandle openAppending(const char* path) {
    // FILE_APPEND_DATA alone makes every write land at the end, in one piece.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself, which is
    // then refused, as anything but a file on a disk is (a pipe, a device).
    const DWORD cause = ::GetLastError();
    HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &information) ||
            (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            ::CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }
    ::SetLastError(cause);
    return file == INVALID_HANDLE_VALUE ? noOutput : reinterpret_cast<OutputHandle>(file);
}

void closeOutput(OutputHandle output) {
    if (output == noOutput || output == standardError()) return;
    const DWORD cause = ::GetLastError();
    ::CloseHandle(handleOf(output));
    ::SetLastError(cause);
}

std::size_t writeOnce(OutputHandle output, const char* bytes, std::size_t count) {
    // WSAGetLastError() is GetLastError(): the cause that a call leaves must survive the trace.
    const DWORD cause = ::GetLastError();
    DWORD written = 0;
    BOOL succeeded = FALSE;
    if (::GetFileType(handleOf(output)) != FILE_TYPE_DISK) {
        // A pipe or a console: no turns, which are for files, so that a
        // write that waits for a reader holds no lock. It still waits:
        // Windows has no non-blocking write for a pipe that it did not make.
        succeeded = ::WriteFile(handleOf(output), bytes, static_cast<DWORD>(count), &written, nullptr);
    } else {
        const std::lock_guard turn(writing);
        succeeded = ::WriteFile(handleOf(output), bytes, static_cast<DWORD>(count), &written, nullptr);
    }
    ::SetLastError(cause);
    return succeeded ? written : 0;
}

std::uint32_t processId() { return ::GetCurrentProcessId(); }

void afterForkInChild(void (*)()) {}

}  // namespace boardlink::platform

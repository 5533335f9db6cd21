// What the library takes from its process beyond sockets: environment
// variables, and a place to write trace lines to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardlink::platform {

// Copies the variable's value, with its terminator, into buffer; false when
// it is not set, is empty or does not fit. On Linux a program that runs with
// privileges its user lacks (setuid) sees no variable at all, so that no
// user's environment can steer such a program's library.
bool environmentValue(const char* name, char* buffer, std::size_t size);

#if defined(_WIN32)
using OutputHandle = std::uintptr_t;
inline constexpr OutputHandle noOutput = 0;
#else
using OutputHandle = int;
inline constexpr OutputHandle noOutput = -1;
#endif

// Standard error, written to without ever waiting: where it is a pipe or a
// terminal, through a description of its own that does not block.
OutputHandle standardError();
// The file opened for appending, not inherited by child processes, and only
// if it is a regular file of the process's own user outside procfs and
// sysfs: noOutput for a symbolic link (as the last component of the path;
// links among the folders before it are followed), a FIFO, a device,
// another user's file, a file of procfs or sysfs (such as
// /proc/self/attr/current or /proc/self/mem, which pass as regular files),
// or a file that cannot be opened. Made with mode 0600 if it does not
// exist. Never waits.
OutputHandle openAppending(const char* path);
// An output of openAppending or standardError that is no longer needed.
void closeOutput(OutputHandle output);
// Writes the bytes with one system call, so that what several threads or
// processes write this way never interleaves within a line: the count
// written, which is all of them, fewer when the output took only a part (a
// file that reached a size limit), or 0 when none could go out at once (a
// full pipe). The cause that a call left is kept.
std::size_t writeOnce(OutputHandle output, const char* bytes, std::size_t count);

std::uint32_t processId();

// Has action run in the child process after every fork (none on Windows).
void afterForkInChild(void (*action)());

}  // namespace boardlink::platform

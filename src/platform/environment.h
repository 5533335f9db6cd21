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

OutputHandle standardError();
// The file opened for appending, made if need be, not inherited by child
// processes; noOutput when it cannot be opened.
OutputHandle openAppending(const char* path);
// Writes the bytes with one system call, so that what several threads or
// processes write this way never interleaves within a line; failures are
// ignored, as the trace must never change what a call does.
void writeOnce(OutputHandle output, const char* bytes, std::size_t count);

std::uint32_t processId();

}  // namespace boardlink::platform

// The lock that guards a link and the shared frames. Taking it when nobody
// else holds it costs no system call: std::mutex is a futex on Linux, and
// Windows' slim reader/writer lock works in user space until two threads meet.
// Both start unlocked in zeroed storage, so loading the library does no work.
#pragma once

#if !defined(_WIN32)
#include <mutex>
#endif

namespace boardlink::platform {

#if defined(_WIN32)
// An SRWLOCK, held exclusively; the Windows calls live in the socket layer, so
// that no header of the library needs <windows.h>.
class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

private:
    void* state_ = nullptr;  // SRWLOCK_INIT
};
#else
using Lock = std::mutex;
#endif

}  // namespace boardlink::platform

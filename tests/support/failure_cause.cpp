#include "board_fixture.h"

#if defined(_WIN32)
#  include <winsock2.h>

#  include <array>
#  include <utility>
#endif

namespace boardtest {

#if defined(_WIN32)

namespace {

// The Windows Sockets codes that the tests expect, with the errno names they go by.
constexpr std::array<std::pair<int, int>, 7> errnoNameOf{{
    {WSAEINVAL, EINVAL},
    {WSAENOTCONN, ENOTCONN},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEMFILE, EMFILE},
}};

}  // namespace

int lastCause() {
    const int code = ::WSAGetLastError();
    for (const auto& [windowsCode, errnoCode] : errnoNameOf) {
        if (code == windowsCode) return errnoCode;
    }
    return code;
}

void clearCause() { ::WSASetLastError(0); }

#else

int lastCause() { return errno; }
void clearCause() { errno = 0; }

#endif

}  // namespace boardtest

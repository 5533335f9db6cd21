#include "board_fixture.h"

#if defined(_WIN32)
#  include <winsock2.h>

#  include <cerrno>

#  include "failure_causes.h"
#endif

namespace boardtest {

#if defined(_WIN32)

namespace {

// The Windows Sockets code of each cause in the library's table, with the
// errno name that the tests expect it under.
struct CodePair {
    int windowsCode;
    int errnoCode;
};
#  define BOARDTEST_CODE_PAIR(name, posix, windows, words) {windows, posix},
constexpr CodePair errnoNameOf[] = {BOARDLINK_FAILURE_CAUSES(BOARDTEST_CODE_PAIR)};
#  undef BOARDTEST_CODE_PAIR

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

// Every cause of failure that the library leaves or names, once: its name,
// its POSIX errno, its Windows Sockets code and its few words. The socket
// layers report and describe causes from this table, the trace writes its
// words, and boardctl and the Python package say the same words (the build
// writes the Python package's copy from it: fact_tables.cpp).
#pragma once

#include <span>

// CAUSE(name, POSIX errno, Windows Sockets code, words). The first six are
// the library's own decisions; the rest come from the system, and are named
// here for the words alone.
#define BOARDLINK_FAILURE_CAUSES(CAUSE)                                                \
  /* An argument that the library refuses before any frame goes out. */                \
  CAUSE(invalidArgument, EINVAL, WSAEINVAL, "argument refused")                        \
  /* A link without a connection: never connected, or disconnected. */                 \
  CAUSE(notConnected, ENOTCONN, WSAENOTCONN, "not connected")                          \
  /* A connect, send or reply that its bound ran out on. */                            \
  CAUSE(timedOut, ETIMEDOUT, WSAETIMEDOUT, "timed out")                                \
  /* The board closed or reset the connection before its reply was whole. */           \
  CAUSE(connectionClosed, ECONNRESET, WSAECONNRESET, "connection closed by the board") \
  /* A reply that filled the reply buffer: more bytes than any command takes. */       \
  CAUSE(replyTooLong, EMSGSIZE, WSAEMSGSIZE, "reply too long")                         \
  CAUSE(outOfMemory, ENOMEM, WSA_NOT_ENOUGH_MEMORY, "out of memory")                   \
  CAUSE(connectionRefused, ECONNREFUSED, WSAECONNREFUSED, "connection refused")        \
  CAUSE(tooManyOpenFiles, EMFILE, WSAEMFILE, "too many open files")                    \
  CAUSE(networkUnreachable, ENETUNREACH, WSAENETUNREACH, "network unreachable")        \
  CAUSE(hostUnreachable, EHOSTUNREACH, WSAEHOSTUNREACH, "host unreachable")            \
  CAUSE(addressNotAvailable, EADDRNOTAVAIL, WSAEADDRNOTAVAIL, "address not available")

namespace boardlink::platform {

#define BOARDLINK_FAILURE_NAME(name, posix, windows, words) name,
enum class Failure { BOARDLINK_FAILURE_CAUSES(BOARDLINK_FAILURE_NAME) };
#undef BOARDLINK_FAILURE_NAME

struct FailureCause {
    Failure failure;
    int code;  // errno, or the Windows Sockets code on Windows
    const char* words;
};

// The rows of the table in one platform's codes, for a file that has the
// platform's header of them (<cerrno>, <winsock2.h>):
//   constexpr FailureCause causes[] = {BOARDLINK_FAILURE_CAUSES(BOARDLINK_POSIX_CAUSE)};
#define BOARDLINK_POSIX_CAUSE(name, posix, windows, words) {::boardlink::platform::Failure::name, posix, words},
#define BOARDLINK_WINDOWS_CAUSE(name, posix, windows, words) {::boardlink::platform::Failure::name, windows, words},

// The code of a cause, in a table made as above.
constexpr int codeIn(std::span<const FailureCause> causes, Failure failure) {
    return causes[static_cast<std::size_t>(failure)].code;
}

// The words for a code, or null for a code that the table does not name.
constexpr const char* wordsIn(std::span<const FailureCause> causes, int code) {
    for (const FailureCause& cause : causes)
        if (cause.code == code) return cause.words;
    return nullptr;
}

}  // namespace boardlink::platform

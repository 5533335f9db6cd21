// The rule that a time limit given as text follows: the library applies it
// to BOARDLINK_CONNECT_TIMEOUT_MS and BOARDLINK_REPLY_TIMEOUT_MS, and
// boardctl includes this header to check the same variables by the same
// rule, so that the two never disagree on what a value means.
#pragma once

#include <string_view>

namespace boardlink {

inline constexpr int defaultTimeoutMs = 3000;
inline constexpr int longestTimeoutMs = 600000;

inline constexpr const char* connectTimeoutVariable = "BOARDLINK_CONNECT_TIMEOUT_MS";
inline constexpr const char* replyTimeoutVariable = "BOARDLINK_REPLY_TIMEOUT_MS";

// How messages state the rule.
inline constexpr std::string_view timeoutRule = "a whole number from 1 to 600000";

// A whole number in range, in decimal digits alone: no sign, blank, point or
// unit. Leading zeros are taken ("0000200" is 200 ms).
constexpr bool parseMilliseconds(std::string_view text, int& milliseconds) {
    if (text.empty()) return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > longestTimeoutMs) return false;
    }
    if (value < 1) return false;
    milliseconds = static_cast<int>(value);
    return true;
}

}  // namespace boardlink

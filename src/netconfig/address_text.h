// Dotted-decimal text and the numbers of an IPv4 setting.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace boardlink {

using DottedQuad = std::array<std::uint8_t, 4>;

// Four decimal fields of 1 to 3 digits, each 0 to 255, separated by full
// stops; white space may stand around each field. Anything else is not a dotted quad.
std::optional<DottedQuad> parseDottedQuad(std::string_view text);

// "a.b.c.d" in decimal.
std::string formatDottedQuad(const DottedQuad& quad);

template <typename T>
std::string toString(const T& value) {
    std::ostringstream oss;
    oss << value;
    return oss.str();
}

}  // namespace boardlink

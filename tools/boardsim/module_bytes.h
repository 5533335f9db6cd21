// How a module's memory holds its fields: big-endian words, text padded
// with spaces, checksums of byte ranges, flags of a value against its levels.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>

namespace boardsim::modulebytes {

// The units of one count: 1/256 °C (signed), 100 µV, 2 µA, 0.1 µW.
inline constexpr double countsPerCelsius = 256;
inline constexpr double countsPerVolt = 1e4;
inline constexpr double countsPerMilliamp = 500;
inline constexpr double countsPerMilliwatt = 1e4;

inline void putWord(std::span<std::uint8_t> bytes, std::size_t at, long value) {
    const auto bits = static_cast<std::uint16_t>(value);
    bytes[at] = static_cast<std::uint8_t>(bits >> 8);  // big-endian
    bytes[at + 1] = static_cast<std::uint8_t>(bits & 0xFF);
}

inline void putText(std::span<std::uint8_t> bytes, std::size_t at, std::size_t size, const std::string& text) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

// The low 8 bits of the sum of first to last, stored at `at`; one more when it is to be wrong.
inline void putSum(std::span<std::uint8_t> bytes, std::size_t first, std::size_t last, std::size_t at, bool wrong) {
    const unsigned sum = std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(last) + 1, 0u);
    bytes[at] = static_cast<std::uint8_t>((sum + (wrong ? 1 : 0)) & 0xFF);
}

inline long clampedCounts(double counts, bool isSigned) {
    const double low = isSigned ? -32768 : 0;
    const double high = isSigned ? 32767 : 65535;
    return std::lround(std::clamp(counts, low, high));
}

// Flags of a value against its levels (high alarm, low alarm, high warning,
// low warning): bit 3 high alarm, 2 low alarm, 1 high warning, 0 low warning.
inline unsigned flagNibble(double value, const std::array<double, 4>& levels) {
    return (value > levels[0] ? 8u : 0u) | (value < levels[1] ? 4u : 0u) | (value > levels[2] ? 2u : 0u) |
           (value < levels[3] ? 1u : 0u);
}

}  // namespace boardsim::modulebytes

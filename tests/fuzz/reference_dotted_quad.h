// A plain, independent reader of the dotted quads that the network setters
// accept, for the fuzzers to hold the library against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fuzzcheck {

using Quad = std::array<std::uint8_t, 4>;

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass from left to right: per field blanks, 1 to 3 digits worth at most
// 255, blanks; a full stop after each of the first three fields and the end
// of the text after the fourth.
inline std::optional<Quad> referenceDottedQuad(std::string_view text) {
    Quad quad{};
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && isBlank(text[at])) ++at;
    };
    for (std::size_t field = 0; field < quad.size(); ++field) {
        skipBlanks();
        unsigned digits = 0;
        unsigned value = 0;
        for (; at < text.size() && isDigit(text[at]); ++at) {
            if (++digits > 3) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
        }
        if (digits == 0 || value > 255) return std::nullopt;
        skipBlanks();
        if (field + 1 < quad.size()) {
            if (at == text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        quad[field] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return quad;
}

}  // namespace fuzzcheck

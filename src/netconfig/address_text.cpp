/*
 * Turns dotted-decimal text into four bytes and back. Parsing cuts the text at each full stop and
 * hands the pieces to one strict field parser, so the first bad piece rejects the whole text;
 * formatting joins the bytes again without padding.
 */
#include "netconfig/address_text.h"

namespace boardlink {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint8_t> parseField(std::string_view field) {
    field = trimmed(field);
    // The limit of three digits also keeps the value below at 999 or less, so it cannot overflow.
    if (field.empty() || field.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (const char c : field) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<DottedQuad> parseDottedQuad(std::string_view text) {
    DottedQuad quad{};
    for (std::size_t field = 0; field < quad.size(); ++field) {
        const std::size_t stop = text.find('.');
        const bool lastField = field + 1 == quad.size();
        // A stop must follow each field but the last: 1.2.3 fails at its third field, 1.2.3.4.5 at
        // its fourth.
        if (lastField != (stop == std::string_view::npos)) return std::nullopt;
        const auto value = parseField(text.substr(0, stop));
        if (!value) return std::nullopt;
        quad[field] = *value;
        if (!lastField) text.remove_prefix(stop + 1);
    }
    return quad;
}

std::string formatDottedQuad(const DottedQuad& quad) {
    std::string text;
    for (std::size_t field = 0; field < quad.size(); ++field) {
        if (field > 0) text += '.';
        // Widened because a stream prints a uint8_t as a character, not as a number.
        text += toString(static_cast<std::uint16_t>(quad[field]));
    }
    return text;
}

}  // namespace boardlink

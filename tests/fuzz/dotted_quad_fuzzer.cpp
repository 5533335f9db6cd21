// The network setters accept an address text only when parseDottedQuad does.
// Checked against a plain reference reader, and the round trip through
// formatDottedQuad, for any text and any four numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "netconfig/address_text.h"

namespace {

using boardlink::DottedQuad;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass from left to right: per field blanks, 1 to 3 digits worth at most
// 255, blanks; a full stop after each of the first three fields and the end
// of the text after the fourth.
std::optional<DottedQuad> referenceParse(std::string_view text) {
    DottedQuad quad{};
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

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "dotted quad: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void checkRoundTrip(const DottedQuad& quad) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
    const std::string text = boardlink::formatDottedQuad(quad);
    if (text != expected) fail("formatDottedQuad differs from the decimal form", text);
    const auto back = boardlink::parseDottedQuad(text);
    if (!back || *back != quad) fail("a formatted quad does not parse back to itself", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = boardlink::parseDottedQuad(text);
    const auto reference = referenceParse(text);
    if (parsed.has_value() != reference.has_value()) {
        fail(parsed ? "accepted a text the reference refuses" : "refused a text the reference accepts", text);
    }
    if (parsed) {
        if (*parsed != *reference) fail("fields differ from the reference", text);
        checkRoundTrip(*parsed);
    }
    if (size >= 4) checkRoundTrip({data[0], data[1], data[2], data[3]});
    return 0;
}

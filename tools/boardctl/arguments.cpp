#include "arguments.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace boardctl {

namespace {

std::string inQuotes(std::string_view text) { return "'" + std::string(text) + "'"; }

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> parseDigits(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (stop != end) return std::nullopt;
    // Too many digits for 64 bits is still a number: one above every limit.
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc{}) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parseDigits(text.substr(2), 16);
    for (const char c : text)
        if (!isDecimalDigit(c)) return std::nullopt;
    return parseDigits(text, 10);
}

std::uint64_t numberArgument(std::string_view name, std::string_view text, std::uint64_t max) {
    const auto value = parseNumber(text);
    if (!value)
        throw UsageError(std::string(name) + ": " + inQuotes(text) + " is no number (decimal, or hexadecimal with 0x)");
    if (*value > max)
        throw UsageError(std::string(name) + ": " + std::string(text) + " is above " + std::to_string(max));
    return *value;
}

std::optional<DottedQuad> parseDottedQuad(std::string_view text) {
    DottedQuad quad{};
    for (std::size_t field = 0; field < quad.size(); ++field) {
        const std::size_t dot = text.find('.');
        const bool last = field + 1 == quad.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        for (const char c : digits)
            if (!isDecimalDigit(c)) return std::nullopt;
        const auto value = parseDigits(digits, 10);
        if (!value || *value > 255) return std::nullopt;
        quad[field] = static_cast<std::uint8_t>(*value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return quad;
}

std::optional<BoardAddress> parseBoardAddress(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (!parseDottedQuad(host)) return std::nullopt;
    for (const char c : portText)
        if (!isDecimalDigit(c)) return std::nullopt;
    const auto port = parseDigits(portText, 10);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    return BoardAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::vector<std::uint8_t> readInputFile(std::string_view name, const std::string& path, std::size_t maxBytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError(std::string(name) + ": cannot read " + inQuotes(path) + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    char c = 0;
    while (bytes.size() <= maxBytes && file.get(c)) bytes.push_back(static_cast<std::uint8_t>(c));
    if (file.bad()) throw UsageError(std::string(name) + ": cannot read " + inQuotes(path));
    if (bytes.size() > maxBytes)
        throw UsageError(std::string(name) + ": " + inQuotes(path) + " holds more than " + std::to_string(maxBytes) +
                         " bytes");
    return bytes;
}

CLI::Option* addBytes(CLI::App& command, const std::string& name, std::vector<std::uint8_t>& target,
                      const std::string& help) {
    const std::string displayName = name;
    return command
        .add_option_function<std::vector<std::string>>(
            name,
            [&target, displayName](const std::vector<std::string>& texts) {
                target.clear();
                for (const std::string& text : texts)
                    target.push_back(static_cast<std::uint8_t>(numberArgument(displayName, text, 255)));
            },
            help)
        ->type_name("NUMBER");
}

CLI::Option* addDottedQuad(CLI::App& command, const std::string& name, std::optional<std::string>& target,
                           const std::string& help) {
    const std::string displayName = name;
    return command
        .add_option_function<std::string>(
            name,
            [&target, displayName](const std::string& text) {
                if (!parseDottedQuad(text))
                    throw UsageError(displayName + ": " + inQuotes(text) + " is no dotted quad such as 192.168.1.10");
                target = text;
            },
            help)
        ->type_name("A.B.C.D");
}

}  // namespace boardctl

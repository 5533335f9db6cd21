/*
 * Parses numbers, addresses, durations and input files given as text, reporting what it refuses
 * either as an empty optional or as a UsageError. The parse functions return an empty optional and
 * leave the wording to their callers, while the argument functions build a message from the
 * argument's name and the offending text. Integers of every kind pass through one digit parser,
 * and the dotted-quad parser serves option checks, board addresses and host lookup alike. The
 * option helpers register callbacks that run these checks during command-line parsing and write
 * into variables owned by the caller.
 */
#include "arguments.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace boardctl {

namespace {

std::string inQuotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// Compares characters directly, so the result depends neither on the locale nor on whether char is
// signed.
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts the text only if digits of the given base fill it from end to end. A sign fails too,
// because from_chars takes no minus for an unsigned type.
std::optional<std::uint64_t> parseDigits(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    // This test comes before the range test: on overflow from_chars still moves past all the
    // digits, so a long number followed by a letter is refused here rather than taken as huge.
    if (stop != end) return std::nullopt;
    // Too many digits for 64 bits is still a number: one above every limit.
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc{}) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    // A leading zero alone does not mean octal: "010" is 10, while "0x10" is 16. A bare "0x" is
    // too short for this branch and fails below on its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parseDigits(text.substr(2), 16);
    for (const char c : text)
        if (!isDecimalDigit(c)) return std::nullopt;
    return parseDigits(text, 10);
}

std::uint64_t numberArgument(std::string_view name, std::string_view text, std::uint64_t max) {
    const auto value = parseNumber(text);
    if (!value)
        throw UsageError(std::string(name) + ": " + inQuotes(text) +
                         " is not a number (decimal, or hexadecimal with 0x)");
    if (*value > max)
        throw UsageError(std::string(name) + ": " + std::string(text) + " is above " + std::to_string(max));
    return *value;
}

std::optional<DottedQuad> parseDottedQuad(std::string_view text) {
    DottedQuad quad{};
    for (std::size_t field = 0; field < quad.size(); ++field) {
        const std::size_t dot = text.find('.');
        const bool last = field + 1 == quad.size();
        // Each field but the last must be followed by a dot, and the last must not be. "1.2.3"
        // fails at its third field and "1.2.3.4.5" at its fourth.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        // The length limit also bounds leading zeros: "010" is read as 10, but "0010" is refused.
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

bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::string_view lastLabel;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!isDecimalDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
        lastLabel = label;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        // A dot at the very end leaves nothing to loop over, so "board." would otherwise pass with
        // its empty last label unseen.
        if (dot != std::string_view::npos && rest.empty()) return false;
    }
    // All digits at the end is an address of some other form ("1.2.3"), which
    // the system would take as one: only the dotted quad is an address here.
    for (const char c : lastLabel)
        if (!isDecimalDigit(c)) return true;
    return false;
}

std::optional<BoardAddress> parseBoardAddress(std::string_view text) {
    // Splits at the last colon. Any earlier colon stays in the host, which then fails both host
    // checks.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (!parseDottedQuad(host) && !isHostName(host)) return std::nullopt;
    for (const char c : portText)
        if (!isDecimalDigit(c)) return std::nullopt;
    // An empty port, as in "board:", passes the digit loop and is refused here.
    const auto port = parseDigits(portText, 10);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    return BoardAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::optional<std::string> lookUpIpv4(const std::string& host, std::string& failure) {
    // In decimal, as boardctl reads it: the library would take 127.0.0.010 as octal, another board.
    if (const auto quad = parseDottedQuad(host))
        return std::to_string((*quad)[0]) + "." + std::to_string((*quad)[1]) + "." + std::to_string((*quad)[2]) + "." +
               std::to_string((*quad)[3]);
    addrinfo hints{};
    // Restricts results to IPv4, which makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (failed != 0 || found == nullptr) {
        failure = inQuotes(host) + " has no IPv4 address (" + ::gai_strerror(failed) + ")";
        return std::nullopt;
    }
    // The address is copied out as text before the list that holds it is freed.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

std::string resolveHost(const BoardAddress& address) {
    std::string failure;
    if (auto ipv4 = lookUpIpv4(address.host, failure)) return *ipv4;
    throw UsageError("--board: " + inQuotes(address.text()) + ": " + failure);
}

double durationArgument(std::string_view name, std::string_view text, const DurationUnit& bare, double min,
                        double max) {
    static constexpr DurationUnit milliseconds{0.001, "ms"};
    static constexpr DurationUnit seconds{1, "s"};
    std::string_view digits = text;
    const DurationUnit* unit = &bare;
    for (const DurationUnit* suffix : {&milliseconds, &seconds})  // "ms" before "s", which it ends with
        if (text.ends_with(suffix->name)) {
            unit = suffix;
            digits.remove_suffix(std::string_view(suffix->name).size());
            break;
        }
    double value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    // Fixed format stops at an exponent, so "1e3" leaves characters over and is refused.
    // from_chars does accept "inf" and "nan", hence the finite test. A minus sign parses and is
    // left to the range check.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
        throw UsageError(std::string(name) + ": " + inQuotes(text) + " is not a duration such as 300ms, 2s or 1.5 (" +
                         bare.name + ")");
    // From here on the value is in seconds, as min and max are: "300ms" becomes 300 * 0.001 = 0.3.
    value *= unit->seconds;
    // Limits are shown in the bare unit: with milliseconds, a limit of 0.01 s reads "10 ms".
    const auto shown = [&bare](double limit) {
        char shortest[32];
        std::snprintf(shortest, sizeof shortest, "%g %s", limit / bare.seconds, bare.name);
        return std::string(shortest);
    };
    // A thousandth of a microsecond of slack: 0.01 given as "10ms" is 0.010000000000000000208 s.
    const double slack = 1e-9;
    if (value < min - slack) throw UsageError(std::string(name) + ": " + std::string(text) + " is below " + shown(min));
    if (value > max + slack) throw UsageError(std::string(name) + ": " + std::string(text) + " is above " + shown(max));
    // Pulls a value that passed only through the slack back onto the limit, so the result lies
    // within [min, max].
    return std::clamp(value, min, max);
}

double secondsArgument(std::string_view name, std::string_view text, double min, double max) {
    return durationArgument(name, text, {1, "s"}, min, max);
}

std::vector<std::uint8_t> readInputFile(std::string_view name, const std::string& path, std::size_t maxBytes) {
    const bool standardInput = path == "-";
    std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    const std::string shown = standardInput ? std::string("standard input") : inQuotes(path);
    if (file == nullptr) throw UsageError(std::string(name) + ": cannot read " + shown + ": " + std::strerror(errno));
    // The extra byte tells a file of exactly maxBytes from a longer one without reading the rest:
    // with a limit of 4, a fifth byte read means too long.
    std::vector<std::uint8_t> bytes(maxBytes + 1);
    const std::size_t count = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int cause = errno;
    if (!standardInput) std::fclose(file);
    if (failed) throw UsageError(std::string(name) + ": cannot read " + shown + ": " + std::strerror(cause));
    if (count > maxBytes)
        throw UsageError(std::string(name) + ": " + shown + " holds more than " + std::to_string(maxBytes) + " bytes");
    // Trims the buffer to what was read; an empty file gives an empty vector.
    bytes.resize(count);
    return bytes;
}

CLI::Option* addBytes(CLI::App& command, const std::string& name, std::vector<std::uint8_t>& target,
                      const std::string& help) {
    // The callback runs during parsing, after this function has returned, so it holds its own copy
    // of the name. It holds target by reference, so target must outlive the parse.
    const std::string displayName = name;
    return command
        .add_option_function<std::vector<std::string>>(
            name,
            [&target, displayName](const std::vector<std::string>& texts) {
                // Bytes already in target are replaced, not added to. If a later text is refused,
                // the ones converted before it remain.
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
                // The parsed fields are discarded and the text is stored unchanged, leading zeros
                // included. Without the option, target keeps its previous state.
                if (!parseDottedQuad(text))
                    throw UsageError(displayName + ": " + inQuotes(text) +
                                     " is not a dotted quad such as 192.168.1.10");
                target = text;
            },
            help)
        ->type_name("A.B.C.D");
}

}  // namespace boardctl

// Turning command-line texts into the values the board functions take.
// Everything is checked here, before a connection is made, so that bad input
// never reaches a board.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boardctl {

// Input that the tool refuses; exit status 2. The message names the argument.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decimal or 0x-hexadecimal number without sign, as i2c-tools reads them.
std::optional<std::uint64_t> parseNumber(std::string_view text);

// The number in text, or a UsageError naming the argument when it is none or above max.
std::uint64_t numberArgument(std::string_view name, std::string_view text, std::uint64_t max);

using DottedQuad = std::array<std::uint8_t, 4>;

// Four decimal fields of 1 to 3 digits, each 0 to 255, and nothing else.
std::optional<DottedQuad> parseDottedQuad(std::string_view text);

struct BoardAddress {
    std::string host;  // a dotted quad or a host name, as the user gave it
    std::uint16_t port = 0;

    std::string text() const { return host + ":" + std::to_string(port); }
};

// A host name as the system's resolver takes it: labels of letters, digits
// and hyphens, dots between them, and a last label that is not all digits.
bool isHostName(std::string_view text);

// "HOST:PORT" with HOST a dotted quad or a host name and a port of 1 to 65535.
// Looks nothing up.
std::optional<BoardAddress> parseBoardAddress(std::string_view text);

// The dotted quad that Connect takes for the board's host: the host itself,
// or the first IPv4 address the system's resolver gives for the name; a
// UsageError naming the host when it gives none.
std::string resolveHost(const BoardAddress& address);
// The same without throwing: none, and in failure why, when the name has no IPv4 address.
std::optional<std::string> lookUpIpv4(const std::string& host, std::string& failure);

// The unit of a duration given as a bare number.
struct DurationUnit {
    double seconds;
    const char* name;  // "ms"
};

// A duration such as 300ms, 2s or 1.5s, or a bare number in the unit bare,
// in seconds within [min, max]; a UsageError naming the argument otherwise.
double durationArgument(std::string_view name, std::string_view text, const DurationUnit& bare, double min, double max);
// The same with bare numbers in seconds.
double secondsArgument(std::string_view name, std::string_view text, double min, double max);

// The bytes of a file named by the argument name, or of standard input for
// "-"; a UsageError when it cannot be read or holds more than maxBytes.
std::vector<std::uint8_t> readInputFile(std::string_view name, const std::string& path, std::size_t maxBytes);

// The number that an option or positional holds, whether or not it may be left out.
template <typename T>
struct NumberOf {
    using type = T;
};
template <typename T>
struct NumberOf<std::optional<T>> {
    using type = T;
};

// Options and positionals whose texts are checked and converted as they are parsed.
template <typename Target, typename Unsigned = typename NumberOf<Target>::type>
CLI::Option* addNumber(CLI::App& command, const std::string& name, Target& target, const std::string& help,
                       std::uint64_t max = std::numeric_limits<Unsigned>::max()) {
    const std::string displayName = name;
    return command
        .add_option_function<std::string>(
            name,
            [&target, displayName, max](const std::string& text) {
                target = static_cast<Unsigned>(numberArgument(displayName, text, max));
            },
            help)
        ->type_name("NUMBER");
}

// One or more bytes (0 to 255 each).
CLI::Option* addBytes(CLI::App& command, const std::string& name, std::vector<std::uint8_t>& target,
                      const std::string& help);

// A dotted-quad address text, kept as the text the user gave.
CLI::Option* addDottedQuad(CLI::App& command, const std::string& name, std::optional<std::string>& target,
                           const std::string& help);

}  // namespace boardctl

#include "boardsim/program_options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace boardsim {
namespace {

constexpr auto defaultPiecePause = std::chrono::milliseconds(10);
constexpr std::size_t defaultOversizeReply = 1500;

[[noreturn]] void refuse(std::string_view option, std::string_view text, std::string_view problem) {
    throw OptionError(std::string(option) + " '" + std::string(text) + "': " + std::string(problem));
}

// A whole decimal number, or hexadecimal after 0x, within [0, max].
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

struct BoardRange {
    std::size_t first;
    std::size_t last;
};

// "[BOARDS:]REST" with BOARDS "N" or "N-M"; no BOARDS means every board.
std::pair<BoardRange, std::string_view> boardsAndRest(std::string_view option, std::string_view text,
                                                      std::size_t boards) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {{0, boards - 1}, text};
    const std::string_view selector = text.substr(0, colon);
    const auto dash = selector.find('-');
    const auto first = number(selector.substr(0, dash), boards - 1);
    const auto last = dash == std::string_view::npos ? first : number(selector.substr(dash + 1), boards - 1);
    if (!first || !last || *last < *first)
        refuse(option, text, "boards are N or N-M, numbered from 0 to " + std::to_string(boards - 1));
    return {{*first, *last}, text.substr(colon + 1)};
}

template <typename Apply>
void forBoards(std::vector<std::string>& entries, std::string_view option, std::size_t boards, Apply&& apply) {
    for (const std::string& entry : entries) {
        const auto [range, rest] = boardsAndRest(option, entry, boards);
        for (std::size_t board = range.first; board <= range.last; ++board) apply(board, entry, rest);
    }
}

std::uint64_t requireNumber(std::string_view option, std::string_view entry, std::string_view text, std::uint64_t max,
                            std::string_view what) {
    const auto value = number(text, max);
    if (!value) refuse(option, entry, std::string(what) + " must be a number from 0 to " + std::to_string(max));
    return *value;
}

// delay=MS, split=PIECES[/MS], close-after=K, silent, oversize[=BYTES].
void applyFault(Faults& faults, std::string_view entry, std::string_view fault) {
    constexpr std::string_view option = "--fault";
    const auto equals = fault.find('=');
    const std::string_view kind = fault.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : fault.substr(equals + 1);
    const bool hasValue = equals != std::string_view::npos;
    if (kind == "delay" && hasValue) {
        faults.replyDelay =
            std::chrono::milliseconds(requireNumber(option, entry, value, 3'600'000, "the delay in ms"));
    } else if (kind == "split" && hasValue) {
        const auto slash = value.find('/');
        faults.replyPieces = requireNumber(option, entry, value.substr(0, slash), maxOversizeReply, "the piece count");
        if (faults.replyPieces == 0) refuse(option, entry, "the piece count must be at least 1");
        faults.piecePause = slash == std::string_view::npos
                                ? defaultPiecePause
                                : std::chrono::milliseconds(requireNumber(option, entry, value.substr(slash + 1),
                                                                          3'600'000, "the pause in ms"));
    } else if (kind == "close-after" && hasValue) {
        faults.closeAfterFrames =
            static_cast<std::uint32_t>(requireNumber(option, entry, value, 0xFFFFFFFF, "the frame count"));
    } else if (kind == "silent" && !hasValue) {
        faults.stopAnswering = true;
    } else if (kind == "oversize") {
        faults.oversizeReply =
            hasValue ? requireNumber(option, entry, value, maxOversizeReply, "the reply size") : defaultOversizeReply;
    } else {
        refuse(option, entry,
               "faults are delay=MS, split=PIECES[/MS], close-after=K, silent and oversize[=BYTES], "
               "each optionally after BOARDS:");
    }
}

std::vector<std::uint8_t> parseI2cDevices(const std::string& list) {
    std::vector<std::uint8_t> devices;
    if (list == "none") return devices;
    std::set<std::uint8_t> seen;
    std::string_view rest = list;
    while (true) {
        const auto comma = rest.find(',');
        const auto address = number(rest.substr(0, comma), 0xFF);
        if (!address) refuse("--i2c-devices", list, "addresses are bytes such as 0xA0, separated by commas, or none");
        const auto device = static_cast<std::uint8_t>(*address & 0xFE);
        if (!seen.insert(device).second)
            refuse("--i2c-devices", list, "two devices at one address (bit 0 is the read/write bit)");
        devices.push_back(device);
        if (comma == std::string_view::npos) return devices;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

ProgramOptions parseProgramOptions(int argc, const char* const* argv) {
    ProgramOptions options;
    SimulatorConfig& config = options.config;
    unsigned port = 0;
    std::size_t boards = 1;
    std::string eepromDir;
    std::string i2cDevices;
    std::string seedText;  // parsed here: CLI11 would wrap "-1" and saturate overflows
    std::vector<std::string> faultSpecs, loadSpecs, temperatureSpecs;

    CLI::App app{"boardsim: emulated test boards for the boardlink library, one TCP port per board.", "boardsim"};
    app.add_option("--port", port, "Port of board 0; board i listens on PORT+i. 0 takes free ports.")
        ->required()
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--boards", boards, "Number of boards (default 1).")
        ->check(CLI::Range(std::size_t{1}, std::size_t{65535}));
    app.add_option("--listen", config.listenAddress,
                   "IPv4 address to listen on (default 127.0.0.1). Any other address accepts anyone who reaches it.");
    app.add_option("--seed", seedText, "Seed of the supply noise (default 1).");
    app.add_option("--eeprom-dir", eepromDir, "Keep each board's EEPROM in DIR/board-NNNN.eeprom.")
        ->check(CLI::ExistingDirectory);
    app.add_option("--i2c-devices", i2cDevices, "I2C device addresses, e.g. 0xA0,0xA2 (the default), or none.");
    app.add_option("--load", loadSpecs, "[BOARDS:]MA: load current in mA (default 100).");
    app.add_option("--temperature", temperatureSpecs, "[BOARDS:]C: temperature in degrees Celsius (default 25).");
    app.add_option("--fault", faultSpecs,
                   "[BOARDS:]FAULT with FAULT one of delay=MS, split=PIECES[/MS], close-after=K, silent, "
                   "oversize[=BYTES]; BOARDS is N or N-M, default every board.");
    app.add_flag("--trace", options.trace, "One line per frame, reply and connection on standard error.");
    app.set_version_flag("--version", "boardsim " BOARDSIM_VERSION, "Print boardsim's version and exit.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        throw HelpRequested(app.help());
    } catch (const CLI::CallForVersion& version) {
        throw VersionRequested(version.what());
    } catch (const CLI::ParseError& error) {
        throw OptionError(error.what());
    }

    if (port != 0 && port + boards - 1 > 65535)
        throw OptionError("--boards " + std::to_string(boards) + " from --port " + std::to_string(port) +
                          " would need ports above 65535");
    config.firstPort = static_cast<std::uint16_t>(port);
    config.boards = boards;
    if (!eepromDir.empty()) config.eepromDir = eepromDir;
    if (app.count("--seed") > 0) config.seed = requireNumber("--seed", seedText, seedText, UINT64_MAX, "the seed");
    if (!i2cDevices.empty()) config.i2cDevices = parseI2cDevices(i2cDevices);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, config.listenAddress.c_str(), &listenAddress) != 1)
        refuse("--listen", config.listenAddress, "not an IPv4 address such as 127.0.0.1");
    config.faults.resize(boards);
    config.settings.resize(boards);
    forBoards(faultSpecs, "--fault", boards, [&](std::size_t board, std::string_view entry, std::string_view fault) {
        applyFault(config.faults[board], entry, fault);
    });
    forBoards(loadSpecs, "--load", boards, [&](std::size_t board, std::string_view entry, std::string_view value) {
        config.settings[board].loadMilliamps =
            static_cast<std::uint16_t>(requireNumber("--load", entry, value, 65535, "the load in mA"));
    });
    forBoards(temperatureSpecs, "--temperature", boards,
              [&](std::size_t board, std::string_view entry, std::string_view value) {
                  config.settings[board].temperature = static_cast<std::uint16_t>(
                      requireNumber("--temperature", entry, value, 65535, "the temperature"));
              });
    return options;
}

}  // namespace boardsim

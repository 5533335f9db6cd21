/*
 * Turns the command line and an optional TOML file into the options that the simulator starts
 * with. Reading keeps only what was given, so that resolving can prefer the command line, then the
 * file, then a default. The port and the number of boards are settled first, because the per-board
 * lists are sized by them; then the file fills the boards in, and the command line's board options
 * go on top. Bad input from either source ends as an OptionError, while help and version requests
 * leave by exceptions of their own.
 */
#include "boardsim/program_options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "boardsim/board_settings.h"

namespace boardsim {
namespace {

// Bytes of the reply when oversize is given without a value.
constexpr std::uint64_t defaultOversizeReply = 1500;

// Does not return, which is why callers use an optional's value right after the test that refuses
// an empty one.
[[noreturn]] void refuse(std::string_view option, std::string_view text, std::string_view problem) {
    throw OptionError(std::string(option) + " '" + std::string(text) + "': " + std::string(problem));
}

// Both ends are included and count from 0, so one board has first equal to last.
struct BoardRange {
    std::size_t first;
    std::size_t last;
};

// "[BOARDS:]REST" with BOARDS "N" or "N-M"; no BOARDS means every board.
std::pair<BoardRange, std::string_view> boardsAndRest(std::string_view option, std::string_view text,
                                                      std::size_t boards) {
    // Needs at least one board, or boards - 1 would wrap around. With 8 boards, "2-5:300" gives
    // boards 2 to 5 and the rest "300"; "5-2:300" is refused as reversed and "7-8:300" because the
    // last board is 7.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {{0, boards - 1}, text};
    const std::string_view selector = text.substr(0, colon);
    const auto dash = selector.find('-');
    // Without a dash, substr runs to the end of the selector, so "3" is read whole and serves as
    // both ends.
    const auto first = parseWholeNumber(selector.substr(0, dash), boards - 1);
    const auto last = dash == std::string_view::npos ? first : parseWholeNumber(selector.substr(dash + 1), boards - 1);
    if (!first || !last || *last < *first)
        refuse(option, text, "boards are N or N-M, numbered from 0 to " + std::to_string(boards - 1));
    return {{*first, *last}, text.substr(colon + 1)};
}

// Entries are applied in the order given, so where two name the same board the later one meets
// what the earlier one left. The callback gets the whole entry for its messages and the rest as
// the value.
template <typename Apply>
void forBoards(const std::vector<std::string>& entries, std::string_view option, std::size_t boards, Apply&& apply) {
    for (const std::string& entry : entries) {
        const auto [range, rest] = boardsAndRest(option, entry, boards);
        for (std::size_t board = range.first; board <= range.last; ++board) apply(board, entry, rest);
    }
}

// The message quotes entry, what the user typed, while text is the part of it that is parsed.
std::uint64_t requireNumber(std::string_view option, std::string_view entry, std::string_view text, std::uint64_t max,
                            std::string_view what) {
    const auto value = parseWholeNumber(text, max);
    if (!value) refuse(option, entry, std::string(what) + " must be a number from 0 to " + std::to_string(max));
    return *value;
}

// Does not refuse bad text: the number is then left without a value, and the complaint is up to
// the function that applies the setting.
SettingValue numberText(std::string_view text) { return {.number = parseWholeNumber(text, UINT64_MAX)}; }

// delay=MS, split=PIECES[/MS], close-after=K, silent, oversize[=BYTES], as
// the names that every way of setting faults shares.
std::vector<NamedValue> faultValues(std::string_view entry, std::string_view fault) {
    // Only the first equals sign splits the text; without one the whole text is the kind.
    const auto equals = fault.find('=');
    const std::string kind(fault.substr(0, equals));
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? fault.substr(equals + 1) : std::string_view{};
    // "split=4/20" becomes split 4 and split-pause 20, while "split=4" sets no pause. A bare
    // "split" matches none of the branches and reaches the refusal at the end.
    if (kind == "split" && hasValue) {
        const auto slash = value.find('/');
        std::vector<NamedValue> values{{"split", numberText(value.substr(0, slash))}};
        if (slash != std::string_view::npos) values.emplace_back("split-pause", numberText(value.substr(slash + 1)));
        return values;
    }
    if ((kind == "delay" || kind == "close-after" || kind == "oversize") && hasValue)
        return {{kind, numberText(value)}};
    // Takes no value, so "silent=1" is refused.
    if (kind == "silent" && !hasValue) return {{kind, {.truth = true}}};
    // Reached only without a value, since "oversize=BYTES" has already returned above.
    if (kind == "oversize") return {{kind, {.number = defaultOversizeReply}}};
    refuse("--fault", entry,
           "faults are delay=MS, split=PIECES[/MS], close-after=K, silent and oversize[=BYTES], "
           "each optionally after BOARDS:");
}

// "none" yields an empty list, which still counts as given and so replaces the devices that the
// configuration names; leaving the option out keeps them.
std::vector<std::uint8_t> parseI2cDevices(const std::string& list) {
    std::vector<std::uint8_t> devices;
    if (list == "none") return devices;
    std::set<std::uint8_t> seen;
    std::string_view rest = list;
    while (true) {
        const auto comma = rest.find(',');
        const auto address = parseWholeNumber(rest.substr(0, comma), 0xFF);
        if (!address)
            refuse("--i2c-devices", list,
                   "addresses are 8-bit bus addresses such as 0xA0 (the 7-bit 0x50 shifted left), separated by commas, "
                   "or none");
        // Bit 0 is dropped before the test for duplicates, so 0xA1 is stored as 0xA0, and
        // "0xA0,0xA1" is refused as the same device twice.
        const auto device = static_cast<std::uint8_t>(*address & 0xFE);
        if (!seen.insert(device).second)
            refuse("--i2c-devices", list,
                   "two devices at one address (addresses are 8-bit: bit 0 is the read/write bit)");
        devices.push_back(device);
        if (comma == std::string_view::npos) return devices;
        rest.remove_prefix(comma + 1);
    }
}

// "IDLE,INTERVAL,COUNT" in seconds and probes, or "off".
SimulatorConfig::KeepAlive parseKeepAlive(const std::string& text) {
    SimulatorConfig::KeepAlive keepAlive;
    if (text == "off") {
        keepAlive.on = false;
        return keepAlive;
    }
    // In the order of the text, so that field i of the text lands in the i-th pointer's target.
    int* const fields[] = {&keepAlive.idleSeconds, &keepAlive.intervalSeconds, &keepAlive.probes};
    std::string_view rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto comma = rest.find(',');
        const auto value = parseWholeNumber(rest.substr(0, comma), 3600);
        // The comma must be missing after the third field and present after the other two: "10,2"
        // fails at its second field, "10,2,3,4" at its third. Zero needs its own test because the
        // parser's range starts there.
        if (!value || *value == 0 || (comma == std::string_view::npos) != (i == 2))
            refuse("--keepalive", text,
                   "give IDLE,INTERVAL,COUNT (seconds, seconds, probes; each 1 to 3600), such as 10,2,3, or off");
        *fields[i] = static_cast<int>(*value);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return keepAlive;
}

// What the options that readCommandLine keeps only when given are read
// into first.
struct OptionValues {
    unsigned port = 0;
    std::size_t boards = 1;
    std::string listen;
    std::string eepromDir;
    std::string i2cDevices;
    std::string seedText;  // parsed later: CLI11 would wrap "-1" and saturate overflows
    std::string configFile;
    unsigned controlPort = 0;
    std::string keepAlive;
};

// Options whose absence matters are read into values and copied later. The repeatable ones and
// --trace go straight into line, where an empty list or false already means not given. CLI11 keeps
// references to both objects, so they must outlive the parse.
void addOptions(CLI::App& app, OptionValues& values, CommandLine& line) {
    app.add_option("--port", values.port,
                   "Port of board 0; board i listens on PORT+i. 0 takes free ports. Needed unless the --config "
                   "file gives port.")
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--boards", values.boards, "Number of boards (default 1).")
        ->check(CLI::Range(std::size_t{1}, std::size_t{65535}));
    app.add_option("--listen", values.listen,
                   "IPv4 address to listen on (default 127.0.0.1). Any other address accepts anyone who reaches it.");
    app.add_option("--config", values.configFile,
                   "A TOML file that describes the boards (see docs/boardsim-example.toml); the other options "
                   "override what it says.");
    app.add_option("--control", values.controlPort,
                   "Serve the control endpoint (HTTP with JSON bodies) on 127.0.0.1:PORT, whatever --listen says; "
                   "0 takes a free port.")
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--seed", values.seedText, "Seed of the supply noise (default 1).");
    app.add_option("--eeprom-dir", values.eepromDir, "Keep each board's EEPROM in DIR/board-NNNN.eeprom.")
        ->check(CLI::ExistingDirectory);
    app.add_option(
        "--i2c-devices", values.i2cDevices,
        "I2C device addresses in the 8-bit form, e.g. 0xA0,0xA2 (the default; 7-bit 0x50 and 0x51), or none.");
    app.add_option("--load", line.loads, "[BOARDS:]MA: load current in mA (default 100).");
    app.add_option("--temperature", line.temperatures, "[BOARDS:]C: temperature in degrees Celsius (default 25).");
    app.add_option("--fault", line.faults,
                   "[BOARDS:]FAULT with FAULT one of delay=MS, split=PIECES[/MS], close-after=K, silent, "
                   "oversize[=BYTES]; BOARDS is N or N-M, default every board.");
    app.add_option("--keepalive", values.keepAlive,
                   "IDLE,INTERVAL,COUNT: TCP keep-alive on the boards' connections, so that a client that "
                   "vanished frees its connection (default 10,2,3: probes after 10 s idle, 2 s apart, closed "
                   "after 3 unanswered); off to keep connections until the client closes them.");
    app.add_flag("--trace", line.trace, "One line per frame, reply and connection on standard error.");
    // The two strings are joined at compile time, so BOARDSIM_VERSION must be a string literal.
    app.set_version_flag("--version", "boardsim " BOARDSIM_VERSION, "Print boardsim's version and exit.");
}

}  // namespace

CommandLine readCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    OptionValues values;
    CLI::App app{"boardsim: emulated test boards for the boardlink library, one TCP port per board.", "boardsim"};
    addOptions(app, values, line);

    try {
        // Help and version requests derive from ParseError in CLI11, so their handlers must come
        // before the general one, or both would be reported as errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        throw HelpRequested(app.help());
    } catch (const CLI::CallForVersion& version) {
        throw VersionRequested(version.what());
    } catch (const CLI::ParseError& error) {
        throw OptionError(error.what());
    }

    // Counts occurrences instead of comparing values, so that an explicit "--boards 1" still
    // overrides the file although it equals the default.
    const auto given = [&app](const char* option) { return app.count(option) > 0; };
    if (given("--port")) line.port = values.port;
    if (given("--boards")) line.boards = values.boards;
    if (given("--listen")) line.listen = values.listen;
    if (!values.configFile.empty()) line.configFile = values.configFile;
    // The cast loses nothing, as the range check on the option has held the value to 65535.
    if (given("--control")) line.controlPort = static_cast<std::uint16_t>(values.controlPort);
    if (given("--seed")) line.seed = values.seedText;
    // An empty folder or device list says nothing, as if the option were absent.
    if (!values.eepromDir.empty()) line.eepromDir = values.eepromDir;
    if (!values.i2cDevices.empty()) line.i2cDevices = values.i2cDevices;
    if (given("--keepalive")) line.keepAlive = values.keepAlive;
    return line;
}

namespace {

// The file's own complaints keep its "FILE:LINE: what is wrong".
template <typename Action>
void asOptionError(Action&& action) {
    // Translates ConfigError only; any other exception passes through unchanged.
    try {
        action();
    } catch (const ConfigError& error) {
        throw OptionError(error.what());
    }
}

// What the command line and the file say of the whole program.
void resolveProgram(const CommandLine& line, const ConfigFile* file, ProgramOptions& options) {
    SimulatorConfig& config = options.config;
    // Tests whether a port was given, not its value, so port 0 satisfies it.
    if (!line.port && !(file && file->port()))
        throw OptionError("--port is required, unless the --config file gives port");
    const unsigned port = line.port ? *line.port : *file->port();
    std::size_t boards = line.boards.value_or(1);
    if (!line.boards && file && file->boards()) boards = *file->boards();
    if (line.listen)
        config.listenAddress = *line.listen;
    else if (file && file->listenAddress())
        config.listenAddress = *file->listenAddress();
    if (line.eepromDir)
        config.eepromDir = *line.eepromDir;
    else if (file && file->eepromDir())
        config.eepromDir = *file->eepromDir();
    // The control port, the trace and keep-alive are taken from the command line alone here.
    options.controlPort = line.controlPort;
    options.trace = line.trace;
    if (line.keepAlive) config.keepAlive = parseKeepAlive(*line.keepAlive);

    // Board i listens on port + i, so the last one needs port + boards - 1: from 65500, 36 boards
    // end exactly at 65535 and a 37th is refused. Port 0 is exempt because each board then takes a
    // free port.
    if (port != 0 && port + boards - 1 > 65535)
        throw OptionError("--boards " + std::to_string(boards) + " from --port " + std::to_string(port) +
                          " would need ports above 65535");
    config.firstPort = static_cast<std::uint16_t>(port);
    config.boards = boards;
    // Only the result of the parse matters; the binary address is dropped. The test comes after
    // the merge, so it covers an address from the file too.
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, config.listenAddress.c_str(), &listenAddress) != 1)
        refuse("--listen", config.listenAddress, "not an IPv4 address such as 127.0.0.1");
}

// What the options for every board or for a range of boards say.
void resolveBoards(const CommandLine& line, SimulatorConfig& config) {
    const std::size_t boards = config.boards;
    if (line.seed) {
        config.seed = requireNumber("--seed", *line.seed, *line.seed, UINT64_MAX, "the seed");
        // A seed that the file set for a single board is cleared, so that the command line's seed
        // holds for every board. The device list below works the same way.
        for (BoardSetup& setup : config.setups) setup.seed.reset();
    }
    if (line.i2cDevices) {
        config.i2cDevices = parseI2cDevices(*line.i2cDevices);
        for (BoardSetup& setup : config.setups) setup.i2cDevices.reset();
    }
    // Works on the faults that the file has already put on the board. The range from boardsAndRest
    // stays below boards, so the index stays within the resized list.
    forBoards(line.faults, "--fault", boards, [&](std::size_t board, std::string_view entry, std::string_view fault) {
        if (const auto problem = applyFaults(config.faults[board], faultValues(entry, fault)))
            refuse("--fault", entry, *problem);
    });
    // Shared by load and temperature: option is what the user typed and appears in messages, name
    // is the setting's key.
    const auto measure = [&](const char* option, const char* name, const std::vector<std::string>& specs) {
        forBoards(specs, option, boards, [&](std::size_t board, std::string_view entry, std::string_view value) {
            if (const auto problem = applyMeasures(config.settings[board], {{name, numberText(value)}}))
                refuse(option, entry, *problem);
        });
    };
    measure("--load", "load", line.loads);
    measure("--temperature", "temperature", line.temperatures);
}

}  // namespace

// The order matters. The first step fixes the number of boards, the three lists are sized to it
// before anything indexes them, and the file is applied before the command line so that the latter
// wins. A null file means that there is none.
ProgramOptions resolveOptions(const CommandLine& line, const ConfigFile* file) {
    ProgramOptions options;
    resolveProgram(line, file, options);
    SimulatorConfig& config = options.config;
    config.faults.resize(config.boards);
    config.settings.resize(config.boards);
    config.setups.resize(config.boards);
    if (file) asOptionError([&] { file->applyTo(config); });
    resolveBoards(line, config);
    return options;
}

// The file object lives here until the options are resolved, since resolveOptions receives only a
// pointer to it.
ProgramOptions parseProgramOptions(int argc, const char* const* argv) {
    const CommandLine line = readCommandLine(argc, argv);
    std::optional<ConfigFile> file;
    if (line.configFile) asOptionError([&] { file.emplace(*line.configFile); });
    return resolveOptions(line, file ? &*file : nullptr);
}

}  // namespace boardsim

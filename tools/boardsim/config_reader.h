// What boardsim's configuration file reader shares among its files: the
// bounds of the text, a board entry as read, the keys of each table, and the
// reader whose every complaint names the file and a line.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boardsim/board_settings.h"
#include "boardsim/config_file.h"

namespace boardsim::config {

namespace fs = std::filesystem;

// Far more than any configuration needs; each bounds what a wrong or
// hostile --config costs. Its keys have one part and its values nest two
// deep, and the TOML parser recurses once per part and per level: 35,000
// parts in a 70 KB file once overran its stack.
constexpr std::size_t largestFile = 1 << 20;
constexpr std::size_t mostKeyParts = 16;
constexpr std::size_t mostNesting = 16;
// A rack of boards with an entry each, and room to spare.
constexpr std::size_t mostEntries = 4096;
// What the entries' ranges add up to, each board counted once per entry
// that names it: 16 entries of every board. 30,839 entries of 65,535 boards
// each once took minutes of work before a board listened.
constexpr std::size_t mostBoardsNamed = std::size_t{1} << 20;

// What one table says of the boards it names: the file's top level says it
// of every board, a [[board]] entry of the boards its key boards selects.
struct BoardEntry {
    std::optional<std::pair<std::size_t, std::size_t>> selection{};  // first and last; none: every board
    std::string selectionText;
    std::size_t line = 0;  // of the selection
    std::vector<NamedValue> measures;
    std::vector<NamedValue> faults;
    std::optional<std::uint64_t> seed{};
    std::optional<std::vector<I2cDeviceSetup>> i2cDevices{};
    std::shared_ptr<const std::vector<std::uint8_t>> eepromImage{};
    std::optional<std::optional<ModuleSetup>> module{};  // said; none: module = "none"
};

inline const std::vector<std::string_view> topLevelKeys{"port",        "boards", "listen",      "seed",
                                                        "eeprom-dir",  "load",   "temperature", "faults",
                                                        "i2c-devices", "eeprom", "module",      "board"};
inline const std::vector<std::string_view> entryKeys{"boards", "seed",        "load",   "temperature",
                                                     "faults", "i2c-devices", "eeprom", "module"};
inline const std::vector<std::string_view> deviceKeys{"address", "image"};
inline const std::vector<std::string_view> moduleKeys{
    "type",        "vendor",       "oui",        "part-number", "revision",     "serial", "date",
    "wavelength",  "calibration",  "thresholds", "rx-power",    "bad-checksum", "image",  "power-up-ms",
    "power-class", "supply-power", "inrush-ma",  "inrush-ms",   "noise"};
inline const std::vector<std::string_view> noiseKeys{"above-mv", "band-hz", "effect", "rx-power-factor"};
// A module given as a captured memory image takes nothing else.
inline const std::vector<std::string_view> memoryModuleKeys{"memory", "diagnostics"};
inline const std::vector<std::string_view> thresholdKeys{"temperature", "supply", "bias", "tx-power", "rx-power"};
inline const std::string addressHint = "an 8-bit bus address from 0 to 255, such as 0xA0 (the 7-bit 0x50 shifted left)";

inline std::size_t lineOf(const toml::node& node) { return node.source().begin.line; }

SettingValue settingValue(const toml::node& node);

// Where the text first goes past mostKeyParts or mostNesting: its line
// and what is wrong. The text is scanned as TOML is written (strings,
// comments, keys before '=' and in table headers, lists and inline tables
// in values), but only as far as these bounds need; everything else is
// left to the parser.
std::optional<std::pair<std::size_t, std::string>> nestingProblem(std::string_view text);

// Reads one file and its images; every complaint names the file and a line.
class Reader {
public:
    explicit Reader(const fs::path& file) : name_(file.string()), folder_(file.parent_path()) {}

    [[noreturn]] void fail(std::size_t line, const std::string& what) const {
        throw ConfigError(name_ + ":" + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const { fail(lineOf(node), what); }
    [[noreturn]] void failWhole(const std::string& what) const { throw ConfigError(name_ + ": " + what); }
    const std::string& name() const { return name_; }

    // The file's text, checked against the bounds that the parser needs.
    std::string text() const;

    // Values as boardsim takes them, and the keys that a table may hold.
    std::uint64_t number(const toml::node& node, std::string_view key, std::uint64_t min, std::uint64_t max,
                         const std::string& what = {}) const;
    std::string string(const toml::node& node, std::string_view key, std::string_view what) const;
    fs::path path(const toml::node& node, std::string_view key) const;
    std::shared_ptr<const std::vector<std::uint8_t>> image(const toml::node& node, std::string_view key,
                                                           std::size_t largest, std::string_view holder) const;
    void onlyKeys(const toml::table& table, const std::vector<std::string_view>& keys, std::string_view owner) const;

    // The keys that a board entry and the top level share, and their sections.
    void boardKeys(const toml::table& table, BoardEntry& entry) const;
    std::vector<NamedValue> faults(const toml::node& node) const;
    std::vector<I2cDeviceSetup> devices(const toml::node& node) const;
    void selection(const toml::node& node, BoardEntry& entry) const;

    // The module section: module = "sfp", "qsfp", "none" or a table.
    std::optional<ModuleSetup> module(const toml::node& node) const;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> readImage(const toml::node& node, std::string_view key,
                                                               const fs::path& file, std::size_t largest,
                                                               std::string_view holder) const;
    ModuleSetup memoryModule(const toml::table& table) const;
    void cmisSettings(const toml::table& table, ModuleSetup& setup) const;
    void supplySettings(const toml::table& table, ModuleSetup& setup) const;
    void noiseSensitivity(const toml::node& node, NoiseSensitivity& into) const;
    // A CMIS module's image: the lower page, then upper pages 00h, 01h, 02h, 10h and 11h.
    static constexpr std::size_t cmisImageSize = 6 * 128;
    ModuleType moduleType(const toml::node& node, const std::string& wanted) const;
    std::array<std::uint8_t, 3> moduleOui(const toml::node& field) const;
    bool externalCalibration(const toml::node& field, bool sfp) const;
    ModuleChecksum badChecksum(const toml::node& field, bool sfp) const;
    std::string moduleText(const toml::node& node, std::string_view key, std::size_t longest) const;
    double decimal(const toml::node& node, std::string_view key, double low, double high) const;
    void thresholds(const toml::node& node, ModuleThresholds& into) const;

    std::string name_;
    fs::path folder_;
    mutable std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> images_;
};

}  // namespace boardsim::config

/*
 * Turns a TOML configuration file into settings for each simulated board. The ConfigFile
 * constructor holds the text to bounds on size, key parts and nesting before the parser sees it; a
 * Reader then checks the values and throws a ConfigError that names the file and usually a line.
 * What the top level says of the boards becomes the first entry, and each [[board]] table adds
 * another in file order. applyTo later lays the entries in that order over a SimulatorConfig whose
 * number of boards is already set, so a later entry overrides an earlier one.
 */
#include "boardsim/config_file.h"

#include <arpa/inet.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "boardsim/board_settings.h"
#include "bounded_file.h"

namespace boardsim {
namespace {

namespace fs = std::filesystem;

// Far more than any configuration needs; each bounds what a wrong or
// hostile --config costs. Its keys have one part and its values nest two
// deep, and the TOML parser recurses once per part and per level: 35,000
// parts in a 70 KB file once overran its stack.
constexpr std::size_t largestFile = 1 << 20;
// The first part counts too: a key with 15 dots passes, and the 16th dot is refused.
constexpr std::size_t mostKeyParts = 16;
// Counts lists and inline tables together, as many as are open at once: the 17th is refused.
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
    // Both ends are included: boards = 2 is the pair 2, 2.
    std::optional<std::pair<std::size_t, std::size_t>> selection{};  // first and last; none: every board
    // The selection as the file has it, with quotes around a range, for applyTo's complaint about
    // boards that do not exist.
    std::string selectionText;
    std::size_t line = 0;  // of the selection
    // Names and values, not finished settings, so that the entries naming a board can be applied
    // to it one after the other.
    std::vector<NamedValue> measures;
    std::vector<NamedValue> faults;
    std::optional<std::uint64_t> seed{};
    // An empty list differs from no list: i2c-devices = [] replaces the devices of an earlier
    // entry with none.
    std::optional<std::vector<I2cDeviceSetup>> i2cDevices{};
    // Shared by all entries and boards that use the file; null when the entry does not name one.
    std::shared_ptr<const std::vector<std::uint8_t>> eepromImage{};
    // The outer optional tells whether the key was given, the inner one whether there is a module.
    // An entry with module = "none" thus removes the module that the top level gave, while an
    // entry without the key keeps it.
    std::optional<std::optional<ModuleSetup>> module{};  // said; none: module = "none"
};

// onlyKeys refuses a key that is not listed here before anything reads it, so a new key, a measure
// included, needs a place in this list and, if entries may hold it, in entryKeys.
const std::vector<std::string_view> topLevelKeys{"port",        "boards", "listen",      "seed",
                                                 "eeprom-dir",  "load",   "temperature", "faults",
                                                 "i2c-devices", "eeprom", "module",      "board"};
const std::vector<std::string_view> entryKeys{"boards", "seed",        "load",   "temperature",
                                              "faults", "i2c-devices", "eeprom", "module"};
const std::vector<std::string_view> deviceKeys{"address", "image"};
const std::vector<std::string_view> moduleKeys{"type",     "vendor",       "oui",        "part-number", "revision",
                                               "serial",   "date",         "wavelength", "calibration", "thresholds",
                                               "rx-power", "bad-checksum", "image",      "power-up-ms", "power-class"};
// A module given as a captured memory image takes nothing else.
const std::vector<std::string_view> memoryModuleKeys{"memory", "diagnostics"};
// Reader::thresholds uses this list's index for its places, ranges and units, so the order here
// must match the order there.
const std::vector<std::string_view> thresholdKeys{"temperature", "supply", "bias", "tx-power", "rx-power"};
const std::string addressHint = "an 8-bit bus address from 0 to 255, such as 0xA0 (the 7-bit 0x50 shifted left)";

std::size_t lineOf(const toml::node& node) { return node.source().begin.line; }

// Sorts a value by type only: true sets truth, 200 sets number, and -5 or "x" sets neither. The
// range is left to the caller.
SettingValue settingValue(const toml::node& node) {
    if (const auto* truth = node.as_boolean()) return {.truth = truth->get()};
    if (const auto* integer = node.as_integer(); integer && integer->get() >= 0)
        return {.number = static_cast<std::uint64_t>(integer->get())};
    return {};  // text, fractions and negative numbers are neither
}

// Where the text first goes past mostKeyParts or mostNesting: its line
// and what is wrong. The text is scanned as TOML is written (strings,
// comments, keys before '=' and in table headers, lists and inline tables
// in values), but only as far as these bounds need; everything else is
// left to the parser.
std::optional<std::pair<std::size_t, std::string>> nestingProblem(std::string_view text) {
    std::size_t line = 1;
    std::vector<char> open;   // the lists ('[') and inline tables ('{') open here
    bool atLineStart = true;  // nothing but blanks yet on this line
    bool inKey = true;        // before '=', or in a table header
    bool inHeader = false;
    std::size_t parts = 1;
    // Runs wherever a key may begin: on a new line outside all brackets, in a table header, after
    // '{' and after a comma in an inline table.
    const auto startKey = [&] {
        inKey = true;
        parts = 1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            atLineStart = true;
            // Inside an open list or table a newline does not end the value, so the scan keeps its
            // place there.
            if (open.empty()) startKey();
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        // Reads the mark and clears it in one step: only the first character of a line that is not
        // blank sees it set.
        const bool lineStart = std::exchange(atLineStart, false);
        if (c == '#') {
            // Stops just before the newline, so that the loop's own step lands on it and the line
            // is counted. Without a newline, find gives npos and min ends the scan at the end of
            // the text.
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (c == '"' || c == '\'') {
            // A string: three quotes begin one of several lines.
            const bool multiLine = text.substr(i, 3) == std::string(3, c);
            // An empty string "" has no third quote, so its closing mark is a single quote and the
            // loop below stops at once.
            const std::string_view close = multiLine ? text.substr(i, 3) : text.substr(i, 1);
            std::size_t at = i + close.size();
            // Dots and brackets inside a string are text. Skipping them keeps the quoted key "a.b"
            // one part and the value "[[" free of nesting.
            while (at < text.size() && text.substr(at, close.size()) != close) {
                if (text[at] == '\n') {
                    if (!multiLine) break;  // the parser names the unfinished string
                    ++line;
                }
                // An escape takes the next character too, unless it ends the line.
                const bool escape = c == '"' && text[at] == '\\' && at + 1 < text.size() && text[at + 1] != '\n';
                // Taking both characters keeps \" from closing the string. Between single quotes a
                // backslash is plain text. Before a newline only the backslash is taken, so that
                // the line is still counted.
                at += escape ? 2 : 1;
            }
            if (at < text.size() && text[at] == '\n') {
                // Goes back to just before the newline, so that the main loop counts the line and
                // starts a new key there.
                i = at - 1;
                continue;
            }
            // May run past the end when the text stops inside the string; the min below brings it
            // back.
            at += close.size();
            // Up to two quotes may end the text of a string of several lines.
            for (int extra = 0; multiLine && extra < 2 && at < text.size() && text[at] == c; ++extra) ++at;
            i = std::min(at, text.size()) - 1;
        } else if (inKey && c == '.') {
            // Only dots in keys count: a.b.c reaches 3 parts, while the dot of a value such as 1.5
            // comes after '=' and is not seen here.
            if (++parts > mostKeyParts)
                return std::pair(line, "a key of more than " + std::to_string(mostKeyParts) +
                                           " parts (a.b.c has 3); boardsim's keys have one");
        } else if (inKey && c == '=' && !inHeader) {
            inKey = false;
        } else if (inHeader && c == ']') {
            inHeader = false;
            inKey = false;
            // Steps over the second bracket of ]], which belongs to the same header.
            if (i + 1 < text.size() && text[i + 1] == ']') ++i;
        } else if (lineStart && open.empty() && c == '[') {
            // A '[' opens a header only as the first mark on a line outside all brackets. On a
            // later line of a list it opens a nested list, which the next branch handles.
            inHeader = true;
            startKey();
            if (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else if (!inKey && (c == '[' || c == '{')) {
            // For faults = { delay = 200 } one bracket is open. For i2c-devices = [{ address =
            // 0xA0 }] two are, '[' and then '{'.
            open.push_back(c);
            if (open.size() > mostNesting)
                return std::pair(line, "lists and tables nested more than " + std::to_string(mostNesting) +
                                           " deep; boardsim's nest two deep");
            // An inline table begins with a key, a list with a value.
            if (c == '{') startKey();
        } else if (!open.empty() && (c == ']' || c == '}')) {
            // What has just closed was a value, so dots are not counted again until a comma in an
            // inline table or a new line begins a key.
            open.pop_back();
            inKey = false;
        } else if (!open.empty() && c == ',' && open.back() == '{') {
            // A comma in a list leads to another value, so only one directly inside an inline
            // table begins a key.
            startKey();
        }
    }
    return std::nullopt;
}

// Reads one file and its images; every complaint names the file and a line.
class Reader {
public:
    // For a file named without a folder, folder_ is empty, and paths in it are then relative to
    // the working directory.
    explicit Reader(const fs::path& file) : name_(file.string()), folder_(file.parent_path()) {}

    // Never returns, so callers may use a pointer or an optional right after the check that calls
    // it.
    [[noreturn]] void fail(std::size_t line, const std::string& what) const {
        throw ConfigError(name_ + ":" + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const { fail(lineOf(node), what); }
    // For trouble with the file as a whole, where no line can be named.
    [[noreturn]] void failWhole(const std::string& what) const { throw ConfigError(name_ + ": " + what); }

    // The file's text, checked against the bounds that the parser needs.
    std::string text() const {
        std::string content;
        try {
            content = toolfiles::readRegularFile(name_, largestFile);
        } catch (const toolfiles::FileTooLarge&) {
            failWhole("it is larger than 1 MiB, more than any configuration needs");
        } catch (const toolfiles::FileError& error) {
            failWhole(error.what());
        }
        // Has to run on the raw text, before toml::parse: the parser's recursion is what these
        // bounds keep shallow.
        if (const auto problem = nestingProblem(content)) fail(problem->first, problem->second);
        return content;
    }

    // Both bounds are included. Negative numbers, fractions and text have no number in
    // settingValue and fail like a value out of range. When what is given, it replaces the range
    // in the complaint, as addressHint does for bus addresses.
    std::uint64_t number(const toml::node& node, std::string_view key, std::uint64_t min, std::uint64_t max,
                         const std::string& what = {}) const {
        const SettingValue value = settingValue(node);
        if (!value.number || *value.number < min || *value.number > max)
            fail(node, std::string(key) + " must be " +
                           (what.empty() ? "a whole number from " + std::to_string(min) + " to " + std::to_string(max)
                                         : what));
        return *value.number;
    }

    // what completes the complaint, as in "listen must be an IPv4 address in quotes". Only the
    // type is checked; the content is the caller's to judge.
    std::string string(const toml::node& node, std::string_view key, std::string_view what) const {
        const auto* text = node.as_string();
        if (!text) fail(node, std::string(key) + " must be " + std::string(what) + " in quotes");
        return text->get();
    }

    fs::path path(const toml::node& node, std::string_view key) const {
        const std::string text = string(node, key, "a path");
        // The system would end the name at the NUL, and open another file.
        if (text.find('\0') != std::string::npos) fail(node, std::string(key) + " holds a NUL character (\\u0000)");
        const fs::path given = text;
        // A relative path starts from the configuration file's folder: "a.bin" in conf/rack.toml
        // gives conf/a.bin.
        return given.is_absolute() ? given : folder_ / given;
    }

    // Up to `largest` bytes of a regular file, each file read once however
    // many entries name it: 34,952 entries naming one image once held a
    // copy each.
    std::shared_ptr<const std::vector<std::uint8_t>> image(const toml::node& node, std::string_view key,
                                                           std::size_t largest, std::string_view holder) const {
        const fs::path file = path(node, key);
        // Finds the file or makes an empty slot for it, which the next line fills through the
        // reference. The key is the path as joined, so two spellings of one file are two entries
        // here.
        auto& known = images_[file.string()];
        if (!known) known = readImage(node, key, file, largest, holder);
        return known;
    }

    std::shared_ptr<const std::vector<std::uint8_t>> readImage(const toml::node& node, std::string_view key,
                                                               const fs::path& file, std::size_t largest,
                                                               std::string_view holder) const {
        // With an error_code the file system calls do not throw for such errors, so the complaint
        // can carry the line of the key.
        std::error_code error;
        const fs::file_status status = fs::status(file, error);
        if (error) fail(node, std::string(key) + " " + file.string() + ": " + error.message());
        // Tested before the file is opened, so that a folder, a pipe or a device is refused by
        // name.
        if (!fs::is_regular_file(status)) fail(node, std::string(key) + " " + file.string() + " is not a regular file");
        const std::uintmax_t size = fs::file_size(file, error);
        // Asked before reading only so that the complaint can give the size. If the size cannot be
        // had, the read below decides.
        if (!error && size > largest)
            fail(node, std::string(key) + " " + file.string() + " has " + std::to_string(size) + " bytes, more than " +
                           std::string(holder) + "'s " + std::to_string(largest));
        std::string content;
        try {
            // The bound is passed again because the file may grow after its size was taken.
            content = toolfiles::readRegularFile(file, largest);
        } catch (const toolfiles::FileError& problem) {
            fail(node, std::string(key) + " " + file.string() + ": " + problem.what());
        }
        // Exactly its size: a 1-byte image once kept a 64 KiB buffer.
        return std::make_shared<const std::vector<std::uint8_t>>(content.begin(), content.end());
    }

    void onlyKeys(const toml::table& table, const std::vector<std::string_view>& keys, std::string_view owner) const {
        // Points at the key itself where the parser recorded its position, and otherwise at its
        // value.
        for (const auto& [key, node] : table)
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
                fail(key.source().begin.line ? key.source().begin.line : lineOf(node),
                     "unknown key '" + std::string(key.str()) + "'; " + std::string(owner) + " takes " +
                         listOfNames(keys));
    }

    // The keys that a board entry and the top level share.
    void boardKeys(const toml::table& table, BoardEntry& entry) const {
        // Fills only the fields whose keys are present. Everything else in the entry stays empty,
        // which applyTo takes as "leave what earlier entries said".
        for (const std::string_view key : measureNames())
            if (const toml::node* node = table.get(key)) {
                entry.measures.emplace_back(std::string(key), settingValue(*node));
                // Applied to settings that are then thrown away, purely to find a bad value while
                // its line is known. applyTo relies on this and does not look at the result again.
                ModelSettings scratch;
                if (const auto problem = applyMeasures(scratch, {entry.measures.back()})) fail(*node, *problem);
            }
        // The upper bound is the largest integer that TOML's signed 64 bits can hold.
        if (const toml::node* node = table.get("seed")) entry.seed = number(*node, "seed", 0, INT64_MAX);
        if (const toml::node* node = table.get("faults")) entry.faults = faults(*node);
        if (const toml::node* node = table.get("i2c-devices")) entry.i2cDevices = devices(*node);
        if (const toml::node* node = table.get("eeprom"))
            entry.eepromImage = image(*node, "eeprom", eepromSize, "the EEPROM");
        if (const toml::node* node = table.get("module")) entry.module = module(*node);
    }

    // module = "sfp", "qsfp", "qsfp-dd", "osfp" or "none", or a table such as { type = "qsfp", serial = "Q1" }.
    std::optional<ModuleSetup> module(const toml::node& node) const {
        const std::string wanted =
            "module must be \"sfp\", \"qsfp\", \"qsfp-dd\", \"osfp\", \"none\" or a table "
            "such as { type = \"sfp\", serial = \"S1\" }";
        ModuleSetup setup;
        if (const auto* text = node.as_string()) {
            // An empty result means no module. The caller still stores it as said, so that it can
            // override an earlier entry.
            if (text->get() == "none") return std::nullopt;
            setup.type = moduleType(node, wanted);
            return setup;
        }
        const auto* table = node.as_table();
        if (!table) fail(node, wanted);
        // Must come before onlyKeys, since a module given by its memory takes a different set of
        // keys.
        if (table->get("memory")) return memoryModule(*table);
        onlyKeys(*table, moduleKeys, "a module");
        // Read before the other fields, because the limits on the revision, wavelength,
        // calibration, checksum and image depend on it. Without the key, the default type of
        // ModuleSetup stands.
        if (const toml::node* type = table->get("type")) setup.type = moduleType(*type, wanted);
        const bool sfp = setup.type == ModuleType::sfp;
        if (const toml::node* field = table->get("vendor")) setup.vendor = moduleText(*field, "vendor", 16);
        if (const toml::node* field = table->get("part-number"))
            setup.partNumber = moduleText(*field, "part-number", 16);
        if (const toml::node* field = table->get("revision"))
            setup.revision = moduleText(*field, "revision", sfp ? 4 : 2);
        if (const toml::node* field = table->get("serial")) setup.serial = moduleText(*field, "serial", 16);
        if (const toml::node* field = table->get("date")) {
            setup.date = moduleText(*field, "date", 8);
            // The length is tested first, so that begin() + 6 stays inside the text. "261225" and
            // "261225AB" pass; "2612" does not.
            const bool digits = setup.date.size() >= 6 && std::all_of(setup.date.begin(), setup.date.begin() + 6,
                                                                      [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) fail(*field, "date must be YYMMDD, such as \"261225\", and at most two lot characters");
        }
        if (const toml::node* field = table->get("oui")) {
            const std::string text = string(*field, "oui", "three bytes such as \"00:90:65\"");
            unsigned a = 0, b = 0, c = 0;
            char end = 0;
            // The %c catches whatever follows the third byte. "0:90:651" is also 8 characters
            // long, but it yields a fourth item, '1', and is refused; "00:90:65" yields exactly
            // three.
            if (text.size() != 8 || std::sscanf(text.c_str(), "%2x:%2x:%2x%c", &a, &b, &c, &end) != 3)
                fail(*field, "oui must be three bytes in hexadecimal such as \"00:90:65\"");
            setup.oui = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
        }
        // Outside an SFP the wavelength is stored in steps of 0.05 nm in 16 bits: 3276 nm becomes
        // 65520 and fits, while 3277 nm would be 65540.
        if (const toml::node* field = table->get("wavelength"))
            setup.wavelengthNm = static_cast<std::uint16_t>(number(*field, "wavelength", 1, sfp ? 65535 : 3276));
        if (const toml::node* field = table->get("calibration")) {
            const std::string text = string(*field, "calibration", "\"internal\" or \"external\"");
            if (text != "internal" && text != "external")
                fail(*field, "calibration must be \"internal\" or \"external\"");
            if (text == "external" && !sfp)
                fail(*field, "calibration = \"external\" is for an SFP; a QSFP calibrates itself");
            setup.externalCalibration = text == "external";
        }
        // The upper bound is 65535 counts of 0.0001 mW, the most that a 16-bit reading holds.
        if (const toml::node* field = table->get("rx-power"))
            setup.rxPowerMilliwatts = decimal(*field, "rx-power (mW)", 0, 6.5535);
        // "diagnostics" passes only for an SFP. With another type it falls through to the last
        // branch, whose complaint leaves it out of the choices.
        if (const toml::node* field = table->get("bad-checksum")) {
            const std::string text = string(*field, "bad-checksum", "\"base\", \"extended\" or \"diagnostics\"");
            if (text == "base")
                setup.badChecksum = ModuleChecksum::base;
            else if (text == "extended")
                setup.badChecksum = ModuleChecksum::extended;
            else if (text == "diagnostics" && sfp)
                setup.badChecksum = ModuleChecksum::diagnostics;
            else
                fail(*field, sfp ? "bad-checksum must be \"base\", \"extended\" or \"diagnostics\""
                                 : "bad-checksum must be \"base\" or \"extended\" (a QSFP has no CC_DMI)");
        }
        // Overwrites only the quantities that the table names; the others keep the levels that
        // setup began with.
        if (const toml::node* field = table->get("thresholds")) thresholds(*field, setup.thresholds);
        cmisSettings(*table, setup);
        // The type decides how much memory an image may cover: up to 768 bytes for a CMIS module,
        // 256 otherwise.
        if (const toml::node* field = table->get("image"))
            setup.image = isCmis(setup.type) ? image(*field, "image", cmisImageSize,
                                                     "the module's memory (lower page, pages 00h, 01h, 02h, 10h, 11h)")
                                             : image(*field, "image", 256, "the module's identification memory");
        return setup;
    }

    // A CMIS module's image: the lower page, then upper pages 00h, 01h, 02h, 10h and 11h.
    static constexpr std::size_t cmisImageSize = 6 * 128;

    // Needs setup.type to be final, since both keys are refused for a module that is not CMIS.
    void cmisSettings(const toml::table& table, ModuleSetup& setup) const {
        const char* keys[] = {"power-up-ms", "power-class"};
        for (const char* key : keys) {
            const toml::node* field = table.get(key);
            if (!field) continue;
            if (!isCmis(setup.type)) fail(*field, std::string(key) + " is for a CMIS module (qsfp-dd or osfp)");
            // key is the very pointer taken from keys, so comparing pointers is enough to tell the
            // two apart.
            if (key == keys[0])
                setup.powerUpMilliseconds = static_cast<unsigned>(number(*field, key, 0, 60000));
            else
                setup.powerClass = static_cast<unsigned>(number(*field, key, 1, 8));
        }
    }

    // module = { memory = "qsfp.bin", diagnostics = "live" }: a module's memory
    // image; its identifier says SFP or QSFP. Diagnostics "captured" (the
    // default) serve the image's bytes; "live" follow the board.
    ModuleSetup memoryModule(const toml::table& table) const {
        onlyKeys(table, memoryModuleKeys, "a module given by its memory");
        // The caller has checked that the key is there.
        const toml::node& memory = *table.get("memory");
        ModuleSetup setup;
        // Held to the largest size of any kind of module, 768 bytes, because the kind is known
        // only once byte 0 is read. Tighter limits follow below.
        setup.memory = image(memory, "memory", cmisImageSize, "a module's memory image");
        const std::vector<std::uint8_t>& bytes = *setup.memory;
        // An empty file has no byte 0; testing for that first keeps each look at bytes[0] in
        // range.
        const bool qsfp = !bytes.empty() && isQsfpIdentifier(bytes[0]);
        const bool cmis = !bytes.empty() && isCmisIdentifier(bytes[0]);
        if (bytes.empty() || (bytes[0] != 0x03 && !qsfp && !cmis))
            fail(memory,
                 "memory: the image's byte 0 must name an SFP (0x03), a QSFP (0x0c, 0x0d, 0x11) or a CMIS "
                 "module (0x18, 0x19, 0x1e to 0x3f)");
        if (qsfp && bytes.size() > 3 * 128)
            fail(memory, "memory: a QSFP's image is its lower page and upper pages 00h and 03h, at most 384 bytes");
        if (!cmis && bytes.size() > 2 * 256)
            fail(memory, "memory: an SFP's image is its A0h and A2h, at most 512 bytes");
        // Byte 0 is the only source of the type here. Among the CMIS identifiers 0x19 gives an
        // OSFP, and the rest, such as 0x18 or 0x1e, are treated as QSFP-DD.
        setup.type = cmis   ? (bytes[0] == 0x19 ? ModuleType::osfp : ModuleType::qsfpDd)
                     : qsfp ? ModuleType::qsfp
                            : ModuleType::sfp;
        if (const toml::node* field = table.get("diagnostics")) {
            const std::string text = string(*field, "diagnostics", "\"captured\" or \"live\"");
            if (text != "captured" && text != "live") fail(*field, "diagnostics must be \"captured\" or \"live\"");
            setup.liveDiagnostics = text == "live";
            if (setup.liveDiagnostics && cmis)
                fail(*field, "diagnostics = \"live\" is for an SFP or a QSFP; a CMIS image is served as captured");
            // An image of 92 bytes or less has no byte 92 to test and passes. For a QSFP that byte
            // is not consulted.
            if (setup.liveDiagnostics && !qsfp && bytes.size() > 92 && (bytes[92] & 0x10) != 0)
                fail(*field,
                     "diagnostics = \"live\" needs an internally calibrated module; this one calibrates "
                     "externally (A0h byte 92 bit 4)");
        }
        return setup;
    }

    ModuleType moduleType(const toml::node& node, const std::string& wanted) const {
        const auto* text = node.as_string();
        // "none" is not among these names: module handles it before calling here, and inside a
        // table it is refused as a type.
        for (const ModuleType type : {ModuleType::sfp, ModuleType::qsfp, ModuleType::qsfpDd, ModuleType::osfp})
            if (text && text->get() == moduleTypeName(type)) return type;
        fail(node, node.is_string() ? wanted : "type must be \"sfp\", \"qsfp\", \"qsfp-dd\" or \"osfp\"");
    }

    std::string moduleText(const toml::node& node, std::string_view key, std::size_t longest) const {
        const std::string text = string(node, key, "text");
        // Bytes from 0x80 up are refused whether char is signed or not: they are either below 0x20
        // or not below 0x7F.
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
        if (!ascii || text.size() > longest)
            fail(node,
                 std::string(key) + " must be printable ASCII of at most " + std::to_string(longest) + " characters");
        return text;
    }

    double decimal(const toml::node& node, std::string_view key, double low, double high) const {
        // TOML keeps 5 and 5.0 apart as types; both are accepted here.
        std::optional<double> value;
        if (const auto* real = node.as_floating_point()) value = real->get();
        if (const auto* integer = node.as_integer()) value = static_cast<double>(integer->get());
        // Written as "not within" so that nan, which TOML allows, fails: each comparison with it
        // is false.
        if (!value || !(*value >= low && *value <= high)) {
            char range[64];
            std::snprintf(range, sizeof range, " must be a number from %g to %g", low, high);
            fail(node, std::string(key) + range);
        }
        return *value;
    }

    // thresholds = { temperature = [80, -10, 75, -5], ... }: high alarm, low alarm, high warning, low warning.
    void thresholds(const toml::node& node, ModuleThresholds& into) const {
        const auto* table = node.as_table();
        if (!table) fail(node, "thresholds must be a table such as { temperature = [80, -10, 75, -5] }");
        onlyKeys(*table, thresholdKeys, "thresholds");
        // places, ranges and units run parallel to thresholdKeys: index 2 is the bias in all four,
        // at most 131.07 mA.
        ThresholdLevels* places[] = {&into.temperature, &into.supply, &into.bias, &into.txPower, &into.rxPower};
        // In the units of one count at most 65535 counts (temperature signed).
        const double ranges[][2] = {{-128, 127.996}, {0, 6.5535}, {0, 131.07}, {0, 6.5535}, {0, 6.5535}};
        const char* units[] = {"degrees Celsius", "V", "mA", "mW", "mW"};
        for (std::size_t i = 0; i < thresholdKeys.size(); ++i) {
            const toml::node* levels = table->get(thresholdKeys[i]);
            // A quantity that is not named keeps the levels already in into.
            if (!levels) continue;
            const std::string key(thresholdKeys[i]);
            const auto* list = levels->as_array();
            if (!list || list->size() != 4)
                fail(*levels, key + " must be four numbers in " + units[i] +
                                  ": high alarm, low alarm, high warning, low warning");
            ThresholdLevels values{};
            for (std::size_t level = 0; level < 4; ++level)
                values[level] = decimal(*list->get(level), key + " (" + units[i] + ")", ranges[i][0], ranges[i][1]);
            // [80, -10, 75, -5] passes as -10 <= -5 <= 75 <= 80. Equal neighbours are allowed.
            // Every value is a real number by now, since decimal has refused nan.
            if (!(values[1] <= values[3] && values[3] <= values[2] && values[2] <= values[0]))
                fail(*levels, key + ": the levels must rise from low alarm to low warning, high warning, high alarm");
            *places[i] = values;
        }
    }

    std::vector<NamedValue> faults(const toml::node& node) const {
        const auto* table = node.as_table();
        if (!table) fail(node, "faults must be a table such as { delay = 200, split = 3 }");
        std::vector<NamedValue> values;
        for (const auto& [key, value] : *table) {
            // Keeps each fault by name for applyTo, and tries it alone on default faults so that
            // the complaint can point at this value.
            values.emplace_back(std::string(key.str()), settingValue(value));
            Faults scratch;
            if (const auto problem = applyFaults(scratch, {values.back()})) fail(value, *problem);
        }
        return values;
    }

    std::vector<I2cDeviceSetup> devices(const toml::node& node) const {
        const auto* list = node.as_array();
        if (!list) fail(node, "i2c-devices must be a list of addresses or of tables such as { address = 0xA0 }");
        std::vector<I2cDeviceSetup> devices;
        // Holds addresses with bit 0 cleared, the form in which two devices are compared.
        std::set<std::uint8_t> seen;
        for (const toml::node& element : *list) {
            I2cDeviceSetup device{};
            if (const auto* table = element.as_table()) {
                onlyKeys(*table, deviceKeys, "an I2C device");
                const toml::node* address = table->get("address");
                if (!address) fail(element, "an I2C device needs its address, " + addressHint);
                device.address = static_cast<std::uint8_t>(number(*address, "address", 0, 0xFF, addressHint));
                // this-> is needed because the local pointer image hides the method. The bytes are
                // copied into the device, which is why applyTo avoids copying device lists more
                // than once per board.
                if (const toml::node* image = table->get("image"))
                    device.image = *this->image(*image, "image", i2cMemorySize, "the device");
            } else {
                device.address =
                    static_cast<std::uint8_t>(number(element, "an I2C device address", 0, 0xFF, addressHint));
            }
            // Has to come before the insert: 0xA1 becomes 0xA0, so a list with both is refused as
            // naming one device twice.
            device.address &= 0xFE;
            if (!seen.insert(device.address).second)
                fail(element, "two I2C devices at " + byteText(device.address) +
                                  " (addresses are 8-bit: bit 0 is the read/write bit)");
            devices.push_back(std::move(device));
        }
        return devices;
    }

    // boards = 2 or boards = "2-5".
    void selection(const toml::node& node, BoardEntry& entry) const {
        const std::string_view wanted = "boards must be a board number or a range such as \"0-3\"";
        // The number of boards is not known here, so the line is kept for applyTo, which checks
        // the selection against it.
        entry.line = lineOf(node);
        if (node.as_integer()) {
            // Boards are numbered from 0 and there are at most 65535, so 65534 is the highest
            // number.
            const auto board = static_cast<std::size_t>(number(node, "boards", 0, 65534));
            entry.selection = std::pair(board, board);
            entry.selectionText = std::to_string(board);
            return;
        }
        const auto* text = node.as_string();
        if (!text) fail(node, std::string(wanted));
        const std::string_view range = text->get();
        // In "2-5" the dash is at 1, which leaves "2" and "5". For "7" find gives npos, substr
        // takes the whole text and last is set to first.
        const auto dash = range.find('-');
        const auto first = parseWholeNumber(range.substr(0, dash), 65534);
        const auto last = dash == std::string_view::npos ? first : parseWholeNumber(range.substr(dash + 1), 65534);
        // A range that runs backwards, such as "5-2", is refused. The constructor's last - first +
        // 1 would wrap around on it.
        if (!first || !last || *last < *first) fail(node, std::string(wanted));
        entry.selection = std::pair(static_cast<std::size_t>(*first), static_cast<std::size_t>(*last));
        // Appended, not "\"" + text: GCC 12 at -O3 warns that copies may overlap.
        entry.selectionText.assign(1, '"').append(range).append(1, '"');
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    fs::path folder_;
    // Mutable because the reading methods are const. The map goes away with the Reader, while the
    // images live on in the entries that share them.
    mutable std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> images_;
};

}  // namespace

// Holds what the file said, already checked but not yet tied to a number of boards. An empty
// optional means that the file does not name the key.
struct ConfigFile::Content {
    std::string name;
    std::optional<std::uint16_t> port;
    std::optional<std::size_t> boards;
    std::optional<std::string> listen;
    std::optional<fs::path> eepromDir;
    std::vector<BoardEntry> entries;  // in the order they apply, the top level first
};

ConfigFile::ConfigFile(const fs::path& file) : content_(std::make_unique<Content>()) {
    const Reader reader(file);
    content_->name = reader.name();
    toml::table root;
    try {
        // text throws its own complaints as ConfigError; the handler below is for the parser's,
        // which it turns into the same form with the line of the error.
        root = toml::parse(reader.text(), reader.name());
    } catch (const toml::parse_error& error) {
        reader.fail(error.source().begin.line, std::string(error.description()));
    }
    // Runs before any value is read, so a misspelt key is reported and not silently ignored.
    reader.onlyKeys(root, topLevelKeys, "the file");
    if (const toml::node* node = root.get("port"))
        content_->port = static_cast<std::uint16_t>(reader.number(*node, "port", 0, 65535));
    if (const toml::node* node = root.get("boards")) content_->boards = reader.number(*node, "boards", 1, 65535);
    if (const toml::node* node = root.get("listen")) {
        content_->listen = reader.string(*node, "listen", "an IPv4 address");
        // inet_pton serves only as a test here, returning 1 for a valid dotted address. The
        // address is kept as text.
        in_addr parsed{};
        if (::inet_pton(AF_INET, content_->listen->c_str(), &parsed) != 1)
            reader.fail(*node, "listen must be an IPv4 address such as 127.0.0.1");
    }
    if (const toml::node* node = root.get("eeprom-dir")) {
        content_->eepromDir = reader.path(*node, "eeprom-dir");
        std::error_code error;
        // With an error_code a missing or unreachable folder gives false and no exception, and so
        // ends in the complaint below.
        if (!fs::is_directory(*content_->eepromDir, error))
            reader.fail(*node, "eeprom-dir " + content_->eepromDir->string() + " is not a folder");
    }
    // The top level becomes an entry without a selection, which applyTo takes as every board. It
    // goes in first so that the [[board]] entries can override it.
    BoardEntry everyBoard;
    reader.boardKeys(root, everyBoard);
    content_->entries.push_back(std::move(everyBoard));

    if (const toml::node* node = root.get("board")) {
        const auto* entries = node->as_array();
        if (!entries || !entries->is_array_of_tables())
            reader.fail(*node, "board must be a list of tables, each begun by a line [[board]]");
        // Checked before any entry is read. Index 4096 is the first entry beyond the limit, and
        // the complaint gives its line.
        if (entries->size() > mostEntries)
            reader.fail(lineOf(*entries->get(mostEntries)), "more than " + std::to_string(mostEntries) +
                                                                " board entries; a range such as boards = \"0-99\" "
                                                                "serves many boards");
        std::size_t boardsNamed = 0;
        for (const toml::node& element : *entries) {
            // Not null, because is_array_of_tables has held above.
            const toml::table& table = *element.as_table();
            reader.onlyKeys(table, entryKeys, "a board entry");
            BoardEntry entry;
            const toml::node* selection = table.get("boards");
            if (!selection)
                reader.fail(element, "a board entry needs boards, a board number or a range such as \"0-3\"");
            reader.selection(*selection, entry);
            // Both ends count: "0-3" adds 4. selection has set the pair or thrown, so it can be
            // read here. The sum is tested after each entry, which stops at the first one to pass
            // the limit.
            boardsNamed += entry.selection->second - entry.selection->first + 1;
            if (boardsNamed > mostBoardsNamed)
                reader.fail(entry.line, "the board entries name more than " + std::to_string(mostBoardsNamed) +
                                            " boards in all (each board once per entry that names it)");
            reader.boardKeys(table, entry);
            // Pushed only once complete, and in file order, on which applyTo's overriding rests.
            content_->entries.push_back(std::move(entry));
        }
    }
}

// Defined here and not in the class because destroying the content needs the full definition of
// Content above.
ConfigFile::~ConfigFile() = default;
// A moved-from ConfigFile has no content left, so it may only be assigned to or destroyed: the
// accessors and applyTo would follow a null pointer.
ConfigFile::ConfigFile(ConfigFile&&) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&&) noexcept = default;

std::optional<std::uint16_t> ConfigFile::port() const { return content_->port; }
std::optional<std::size_t> ConfigFile::boards() const { return content_->boards; }
std::optional<std::string> ConfigFile::listenAddress() const { return content_->listen; }
std::optional<fs::path> ConfigFile::eepromDir() const { return content_->eepromDir; }

void ConfigFile::applyTo(SimulatorConfig& config) const {
    // The caller settles the number of boards before this call; the three lists are brought to
    // that length, one element per board.
    const std::size_t count = config.boards;
    config.settings.resize(count);
    config.faults.resize(count);
    config.setups.resize(count);
    // Each board's devices are copied once, from the last entry that names
    // them: an entry's list may hold 128 devices with an image each.
    std::vector<const BoardEntry*> devicesFrom(count, nullptr);
    // The order of the entries is the order of precedence: if the top level gives a seed and a
    // [[board]] entry for board 2 gives another, board 2 ends with the latter.
    for (const BoardEntry& entry : content_->entries) {
        const auto [first, last] = entry.selection.value_or(std::pair<std::size_t, std::size_t>(0, count - 1));
        // Tested before the entry is applied to any board. With 4 boards, "2-5" has last = 5 and
        // throws, but entries before it have already been applied to config.
        if (last >= count)
            throw ConfigError(
                content_->name + ":" + std::to_string(entry.line) + ": boards " + entry.selectionText + ": there " +
                (count == 1
                     ? "is 1 board, board 0"
                     : "are " + std::to_string(count) + " boards, numbered from 0 to " + std::to_string(count - 1)));
        for (std::size_t board = first; board <= last; ++board) {
            // The values were checked as they were read.
            applyMeasures(config.settings[board], entry.measures);
            applyFaults(config.faults[board], entry.faults);
            BoardSetup& setup = config.setups[board];
            // Here and below, a field that the entry leaves empty does not touch what the board
            // already has.
            if (entry.seed) setup.seed = entry.seed;
            // Remembers only where the list is. The pointer stays valid because the entries do not
            // change during this call.
            if (entry.i2cDevices) devicesFrom[board] = &entry;
            if (entry.eepromImage) setup.eepromImage = entry.eepromImage;
            // Assigns the inner optional, so module = "none" clears the board's module.
            if (entry.module) setup.module = *entry.module;
        }
    }
    // A board whose pointer is still null keeps the devices that config already held for it.
    for (std::size_t board = 0; board < count; ++board)
        if (devicesFrom[board]) config.setups[board].i2cDevices = devicesFrom[board]->i2cDevices;
}

}  // namespace boardsim

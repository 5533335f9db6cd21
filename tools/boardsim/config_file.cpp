#include "boardsim/config_file.h"

#include <arpa/inet.h>
#include <toml++/toml.h>

#include <utility>
#include <vector>

#include "boardsim/board_settings.h"
#include "boardsim/config_reader.h"

namespace boardsim {

namespace fs = std::filesystem;
using config::BoardEntry;
using config::entryKeys;
using config::lineOf;
using config::mostBoardsNamed;
using config::mostEntries;
using config::Reader;
using config::topLevelKeys;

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
        root = toml::parse(reader.text(), reader.name());
    } catch (const toml::parse_error& error) {
        reader.fail(error.source().begin.line, std::string(error.description()));
    }
    reader.onlyKeys(root, topLevelKeys, "the file");
    if (const toml::node* node = root.get("port"))
        content_->port = static_cast<std::uint16_t>(reader.number(*node, "port", 0, 65535));
    if (const toml::node* node = root.get("boards")) content_->boards = reader.number(*node, "boards", 1, 65535);
    if (const toml::node* node = root.get("listen")) {
        content_->listen = reader.string(*node, "listen", "an IPv4 address");
        in_addr parsed{};
        if (::inet_pton(AF_INET, content_->listen->c_str(), &parsed) != 1)
            reader.fail(*node, "listen must be an IPv4 address such as 127.0.0.1");
    }
    if (const toml::node* node = root.get("eeprom-dir")) {
        content_->eepromDir = reader.path(*node, "eeprom-dir");
        std::error_code error;
        if (!fs::is_directory(*content_->eepromDir, error))
            reader.fail(*node, "eeprom-dir " + content_->eepromDir->string() + " is not a folder");
    }
    BoardEntry everyBoard;
    reader.boardKeys(root, everyBoard);
    content_->entries.push_back(std::move(everyBoard));

    if (const toml::node* node = root.get("board")) {
        const auto* entries = node->as_array();
        if (!entries || !entries->is_array_of_tables())
            reader.fail(*node, "board must be a list of tables, each begun by a line [[board]]");
        if (entries->size() > mostEntries)
            reader.fail(lineOf(*entries->get(mostEntries)), "more than " + std::to_string(mostEntries) +
                                                                " board entries; a range such as boards = \"0-99\" "
                                                                "serves many boards");
        std::size_t boardsNamed = 0;
        for (const toml::node& element : *entries) {
            const toml::table& table = *element.as_table();
            reader.onlyKeys(table, entryKeys, "a board entry");
            BoardEntry entry;
            const toml::node* selection = table.get("boards");
            if (!selection)
                reader.fail(element, "a board entry needs boards, a board number or a range such as \"0-3\"");
            reader.selection(*selection, entry);
            boardsNamed += entry.selection->second - entry.selection->first + 1;
            if (boardsNamed > mostBoardsNamed)
                reader.fail(entry.line, "the board entries name more than " + std::to_string(mostBoardsNamed) +
                                            " boards in all (each board once per entry that names it)");
            reader.boardKeys(table, entry);
            content_->entries.push_back(std::move(entry));
        }
    }
}

ConfigFile::~ConfigFile() = default;
ConfigFile::ConfigFile(ConfigFile&&) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&&) noexcept = default;

std::optional<std::uint16_t> ConfigFile::port() const { return content_->port; }
std::optional<std::size_t> ConfigFile::boards() const { return content_->boards; }
std::optional<std::string> ConfigFile::listenAddress() const { return content_->listen; }
std::optional<fs::path> ConfigFile::eepromDir() const { return content_->eepromDir; }

void ConfigFile::applyTo(SimulatorConfig& config) const {
    const std::size_t count = config.boards;
    config.settings.resize(count);
    config.faults.resize(count);
    config.setups.resize(count);
    // Each board's devices are copied once, from the last entry that names
    // them: an entry's list may hold 128 devices with an image each.
    std::vector<const BoardEntry*> devicesFrom(count, nullptr);
    for (const BoardEntry& entry : content_->entries) {
        const auto [first, last] = entry.selection.value_or(std::pair<std::size_t, std::size_t>(0, count - 1));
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
            if (entry.seed) setup.seed = entry.seed;
            if (entry.i2cDevices) devicesFrom[board] = &entry;
            if (entry.eepromImage) setup.eepromImage = entry.eepromImage;
            if (entry.module) setup.module = *entry.module;
        }
    }
    for (std::size_t board = 0; board < count; ++board)
        if (devicesFrom[board]) config.setups[board].i2cDevices = devicesFrom[board]->i2cDevices;
}

}  // namespace boardsim

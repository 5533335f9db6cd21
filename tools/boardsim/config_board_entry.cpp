// The keys of a board entry and of the top level: measures, seed, faults,
// I2C devices, EEPROM image and module, and the boards that an entry names.

#include "boardsim/config_reader.h"

#include <set>

namespace boardsim::config {

// The keys that a board entry and the top level share.
void Reader::boardKeys(const toml::table& table, BoardEntry& entry) const {
    // Values are kept by name, in measureNames' order, so that several entries can later be laid
    // over one board.
    for (const std::string_view key : measureNames())
        if (const toml::node* node = table.get(key)) {
            entry.measures.emplace_back(std::string(key), settingValue(*node));
            // A throwaway target: applying the one value just read finds a bad value here, where
            // its line is still known.
            ModelSettings scratch;
            if (const auto problem = applyMeasures(scratch, {entry.measures.back()})) fail(*node, *problem);
        }
    // A TOML integer is signed and has 64 bits, so INT64_MAX is the largest seed a file can hold.
    if (const toml::node* node = table.get("seed")) entry.seed = number(*node, "seed", 0, INT64_MAX);
    if (const toml::node* node = table.get("faults")) entry.faults = faults(*node);
    if (const toml::node* node = table.get("i2c-devices")) entry.i2cDevices = devices(*node);
    if (const toml::node* node = table.get("eeprom"))
        entry.eepromImage = image(*node, "eeprom", eepromSize, "the EEPROM");
    if (const toml::node* node = table.get("module")) entry.module = module(*node);
}

std::vector<NamedValue> Reader::faults(const toml::node& node) const {
    const auto* table = node.as_table();
    if (!table) fail(node, "faults must be a table such as { delay = 200, split = 3 }");
    std::vector<NamedValue> values;
    for (const auto& [key, value] : *table) {
        values.emplace_back(std::string(key.str()), settingValue(value));
        // Starts from default faults for each key, so every value is judged alone and the
        // complaint points at the value that caused it.
        Faults scratch;
        if (const auto problem = applyFaults(scratch, {values.back()})) fail(value, *problem);
    }
    return values;
}

std::vector<I2cDeviceSetup> Reader::devices(const toml::node& node) const {
    const auto* list = node.as_array();
    if (!list) fail(node, "i2c-devices must be a list of addresses or of tables such as { address = 0xA0 }");
    std::vector<I2cDeviceSetup> devices;
    std::set<std::uint8_t> seen;
    for (const toml::node& element : *list) {
        I2cDeviceSetup device{};
        if (const auto* table = element.as_table()) {
            onlyKeys(*table, deviceKeys, "an I2C device");
            const toml::node* address = table->get("address");
            if (!address) fail(element, "an I2C device needs its address, " + addressHint);
            // Both forms of an element end up here or below with a plain number: 0xA0 and {
            // address = 0xA0 } give the same device.
            device.address = static_cast<std::uint8_t>(number(*address, "address", 0, 0xFF, addressHint));
            // The qualified call is needed because the local pointer image hides the method of
            // that name. The bytes are copied into the device.
            if (const toml::node* image = table->get("image"))
                device.image = *this->image(*image, "image", i2cMemorySize, "the device");
        } else {
            device.address = static_cast<std::uint8_t>(number(element, "an I2C device address", 0, 0xFF, addressHint));
        }
        // Clearing bit 0 must come before the check for duplicates: 0xA0 and 0xA1 name one device,
        // and a list with both is refused.
        device.address &= 0xFE;
        if (!seen.insert(device.address).second)
            fail(element, "two I2C devices at " + byteText(device.address) +
                              " (addresses are 8-bit: bit 0 is the read/write bit)");
        devices.push_back(std::move(device));
    }
    return devices;
}

// boards = 2 or boards = "2-5".
void Reader::selection(const toml::node& node, BoardEntry& entry) const {
    const std::string_view wanted = "boards must be a board number or a range such as \"0-3\"";
    // Kept for complaints made once the number of boards is known.
    entry.line = lineOf(node);
    if (node.as_integer()) {
        const auto board = static_cast<std::size_t>(number(node, "boards", 0, 65534));
        // One board is a range whose ends are equal: boards = 2 gives 2 to 2.
        entry.selection = std::pair(board, board);
        entry.selectionText = std::to_string(board);
        return;
    }
    const auto* text = node.as_string();
    if (!text) fail(node, std::string(wanted));
    const std::string_view range = text->get();
    // For "2-5" the dash is at 1, leaving "2" and "5". Without a dash, substr takes the whole text
    // and last equals first.
    const auto dash = range.find('-');
    const auto first = parseWholeNumber(range.substr(0, dash), 65534);
    const auto last = dash == std::string_view::npos ? first : parseWholeNumber(range.substr(dash + 1), 65534);
    // Refusing "5-2" keeps first <= last, which counting the boards of an entry relies on.
    if (!first || !last || *last < *first) fail(node, std::string(wanted));
    entry.selection = std::pair(static_cast<std::size_t>(*first), static_cast<std::size_t>(*last));
    // Appended, not "\"" + text: GCC 12 at -O3 warns that copies may overlap.
    entry.selectionText.assign(1, '"').append(range).append(1, '"');
}

}  // namespace boardsim::config

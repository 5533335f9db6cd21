// boardsim's configuration file (TOML): everything the command line says of
// the boards, and per board or range of boards their load, temperature,
// noise seed, faults, I2C devices with images of their memory, and an
// EEPROM image. docs/boardsim-example.toml shows every key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "boardsim/simulator.h"

namespace boardsim {

// A file that boardsim refuses; what() is "FILE:LINE: what is wrong" (or
// "FILE: what is wrong" where no line is to blame).
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigFile {
public:
    // Reads the file and every image it names, and checks all of it. Paths
    // in the file are taken from the file's own folder. Throws ConfigError.
    explicit ConfigFile(const std::filesystem::path& file);
    ~ConfigFile();
    ConfigFile(ConfigFile&&) noexcept;
    ConfigFile& operator=(ConfigFile&&) noexcept;

    // What the file says of the whole program, when it says it.
    std::optional<std::uint16_t> port() const;
    std::optional<std::size_t> boards() const;
    std::optional<std::string> listenAddress() const;
    std::optional<std::filesystem::path> eepromDir() const;

    // Sets what the file says of each of config.boards boards (the top
    // level's seed, load and the rest for every board, then each [[board]]
    // entry in turn): settings, faults and setups, sized to the boards.
    // Throws ConfigError when an entry names a board beyond them.
    void applyTo(SimulatorConfig& config) const;

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

}  // namespace boardsim

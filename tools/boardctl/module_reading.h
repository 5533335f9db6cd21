// The plug-in module of a board, read through the board's I2C pass-through
// and decoded: what module, monitor and metrics show of it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "module_document.h"
#include "module_memory.h"

namespace boardctl {

// The module's bus through the board: each transfer one I2C_Read or
// I2C_Write of its own; throws BoardFailure.
class BoardModuleBus : public modulemap::ModuleBus {
public:
    explicit BoardModuleBus(Board& board) : board_(board) {}
    void read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) override;
    void write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) override;

private:
    Board& board_;
};

// Reads and decodes the board's module; throws BoardFailure when the board fails.
modulemap::ModuleDescription readModule(Board& board);

// A module that cannot be shown as decoded: absent, unknown, truncated or
// with a bad checksum. Exit status 1, after what was read has been printed.
class ModuleProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ModuleProblem unless the module decoded with every checksum right.
void requireSound(const modulemap::ModuleDescription& module);

// The documents of "module show --json" and "module diag --json".
using modulemap::diagnosticsDocument;
using modulemap::flagNames;
using modulemap::identificationDocument;

// "sfp", "qsfp" or "cmis": the module's family as labels and rows name it.
const char* familyName(modulemap::Family family);

// Each reading whose flags are set and each lane's fault: "temperature
// high-alarm", "bias2 low-warning", "lane 1 tx-fault", "lane 2 rx-los".
std::vector<std::string> flaggedReadings(const modulemap::ModuleDescription& module);

using modulemap::valueText;

// What monitor --module shows: the module's five quantities, lanes 1 to 4
// (an SFP has lane 1 only). None when the module gave no diagnostics.
struct ModuleSample {
    double temperature = 0;
    double supply = 0;
    std::vector<double> bias, txPower, rxPower;  // one per lane
};
std::optional<ModuleSample> sampleOf(const modulemap::ModuleDescription& module);

}  // namespace boardctl

/*
 * Connects the module map's decoder to a real board: BoardModuleBus turns its reads and writes
 * into I2C calls run by the Board, and readModule passes what was read through decode. The
 * resulting ModuleDescription is then the only input of the other functions, which do no I/O. They
 * turn it into an exception, a family label, a list of flags or a numeric sample.
 */
#include "module_reading.h"

#include <boardlink.h>

#include <cstdio>

#include "output.h"

namespace boardctl {

using modulemap::Condition;
using modulemap::ModuleDescription;
using modulemap::Quantity;
using Json = nlohmann::json;

// The length is passed as a single byte, so a span must hold at most 255 bytes. The device number
// in the description lets a failure name the address it concerns.
void BoardModuleBus::read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) {
    board_.run("I2C read from module device " + hex(device, 2), [&](std::uint16_t link) {
        return I2C_Read(link, device, offset, static_cast<std::uint8_t>(bytes.size()), bytes.data(), 1, 1);
    });
}

void BoardModuleBus::write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) {
    board_.run("I2C write to module device " + hex(device, 2),
               [&](std::uint16_t link) { return I2C_Write(link, device, offset, &byte, 1, 1, 1); });
}

ModuleDescription readModule(Board& board) {
    BoardModuleBus bus(board);
    return modulemap::decode(modulemap::readModuleMemory(bus));
}

void requireSound(const ModuleDescription& module) {
    if (module.condition == Condition::decoded) return;
    throw ModuleProblem("module: " + module.problem);
}

const char* familyName(modulemap::Family family) {
    // Whatever is neither sfp nor qsfp is labelled cmis, so a new family needs its own branch
    // here.
    return family == modulemap::Family::sfp ? "sfp" : family == modulemap::Family::qsfp ? "qsfp" : "cmis";
}

std::vector<std::string> flaggedReadings(const modulemap::ModuleDescription& module) {
    std::vector<std::string> flagged;
    // An empty list therefore means either no flags set or no diagnostics at all; callers that
    // care must look at the module's condition.
    if (!module.diagnostics) return flagged;
    for (const modulemap::Reading& reading : module.diagnostics->readings)
        for (const std::string& flag : flagNames(reading.flags))
            flagged.push_back(std::string(modulemap::infoOf(reading.quantity).name) +
                              (reading.lane ? std::to_string(reading.lane) : "") + " " + flag);
    // Lane faults follow all the flagged readings, and one lane can add both entries.
    for (const modulemap::LaneStatus& lane : module.diagnostics->lanes) {
        if (lane.txFault) flagged.push_back("lane " + std::to_string(lane.lane) + " tx-fault");
        if (lane.rxLos) flagged.push_back("lane " + std::to_string(lane.lane) + " rx-los");
    }
    return flagged;
}

std::optional<ModuleSample> sampleOf(const ModuleDescription& module) {
    if (!modulemap::hasIdentification(module) || !module.diagnostics) return std::nullopt;
    // Temperature and supply stay 0 if the diagnostics hold no such reading.
    ModuleSample sample;
    for (const modulemap::Reading& reading : module.diagnostics->readings) {
        // Lane values are appended in the order of the readings and their lane numbers dropped, so
        // position stands for lane: bias[1] is lane 2 only while the readings come in lane order
        // without gaps.
        switch (reading.quantity) {
            case Quantity::temperature:
                sample.temperature = reading.value;
                break;
            case Quantity::supply:
                sample.supply = reading.value;
                break;
            case Quantity::bias:
                sample.bias.push_back(reading.value);
                break;
            case Quantity::txPower:
                sample.txPower.push_back(reading.value);
                break;
            case Quantity::rxPower:
                sample.rxPower.push_back(reading.value);
                break;
        }
    }
    return sample;
}

}  // namespace boardctl

#include "module_reading.h"

#include <boardlink.h>

#include <cstdio>

#include "output.h"

namespace boardctl {

using modulemap::Condition;
using modulemap::ModuleDescription;
using modulemap::Quantity;
using Json = nlohmann::json;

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

namespace {

Json codeJson(const modulemap::Code& code) {
    return {{"code", code.code}, {"name", code.name.empty() ? Json(nullptr) : Json(code.name)}};
}

template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json head(const ModuleDescription& module) {
    Json document{{"condition", modulemap::conditionName(module.condition)}};
    if (!module.problem.empty()) document["problem"] = module.problem;
    if (module.condition == Condition::unknownIdentifier)
        document["identifier"] = codeJson(module.identification.identifier);
    if (module.condition == Condition::decoded || module.condition == Condition::badChecksum)
        document["type"] = module.family == modulemap::Family::sfp ? "sfp" : "qsfp";
    return document;
}

bool decoded(const ModuleDescription& module) {
    return module.condition == Condition::decoded || module.condition == Condition::badChecksum;
}

}  // namespace

Json identificationDocument(const ModuleDescription& module) {
    Json document = head(module);
    if (!decoded(module)) return document;
    const modulemap::Identification& id = module.identification;
    Json lengths = Json::array();
    for (const modulemap::Length& length : id.lengths)
        lengths.push_back({{"medium", length.medium},
                           {"value", length.value},
                           {"unit", length.unit.empty() ? Json(nullptr) : Json(length.unit)}});
    Json checksums = Json::array();
    for (const modulemap::Checksum& sum : module.checksums)
        checksums.push_back(
            {{"name", sum.name}, {"stored", sum.stored}, {"computed", sum.computed}, {"matches", sum.matches()}});
    document.update({
        {"identifier", codeJson(id.identifier)},
        {"extended_identifier", id.extendedIdentifier},
        {"connector", codeJson(id.connector)},
        {"encoding", codeJson(id.encoding)},
        {"nominal_rate_mbd", orNull(id.nominalRateMegabaud)},
        {"lengths", lengths},
        {"compliance", id.compliance},
        {"extended_compliance", orNull(id.extendedCompliance)},
        {"vendor", id.vendorName},
        {"vendor_oui", id.vendorOui},
        {"part_number", id.partNumber},
        {"revision", id.revision},
        {"serial_number", id.serialNumber},
        {"date_code", id.dateCode},
        {"date", orNull(id.date)},
        {"lot", id.lot},
        {"wavelength_nm", orNull(id.wavelengthNm)},
        {"wavelength_tolerance_nm", orNull(id.wavelengthToleranceNm)},
        {"cable_compliance", orNull(id.cableCompliance)},
        {"max_case_celsius", orNull(id.maxCaseCelsius)},
        {"diagnostic_type", id.diagnosticType},
        {"diagnostics", id.diagnosticsImplemented},
        {"calibration", id.externallyCalibrated   ? Json("external")
                        : id.internallyCalibrated ? Json("internal")
                                                  : Json(nullptr)},
        {"rx_power_measured", id.rxPowerAverage ? Json(*id.rxPowerAverage ? "average" : "OMA") : Json(nullptr)},
        {"checksums", checksums},
    });
    return document;
}

std::vector<std::string> flagNames(const modulemap::Flags& flags) {
    std::vector<std::string> names;
    if (flags.highAlarm) names.emplace_back("high-alarm");
    if (flags.lowAlarm) names.emplace_back("low-alarm");
    if (flags.highWarning) names.emplace_back("high-warning");
    if (flags.lowWarning) names.emplace_back("low-warning");
    return names;
}

std::vector<std::string> flaggedReadings(const modulemap::ModuleDescription& module) {
    std::vector<std::string> flagged;
    if (!module.diagnostics) return flagged;
    for (const modulemap::Reading& reading : module.diagnostics->readings)
        for (const std::string& flag : flagNames(reading.flags))
            flagged.push_back(std::string(modulemap::infoOf(reading.quantity).name) +
                              (reading.lane ? std::to_string(reading.lane) : "") + " " + flag);
    for (const modulemap::LaneStatus& lane : module.diagnostics->lanes) {
        if (lane.txFault) flagged.push_back("lane " + std::to_string(lane.lane) + " tx-fault");
        if (lane.rxLos) flagged.push_back("lane " + std::to_string(lane.lane) + " rx-los");
    }
    return flagged;
}

std::string valueText(Quantity quantity, double value) {
    // Digits down to about one count: 1/256 °C, 100 µV, 2 µA, 0.1 µW.
    const int decimals = quantity == Quantity::temperature ? 2 : quantity == Quantity::bias ? 3 : 4;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

Json diagnosticsDocument(const ModuleDescription& module) {
    Json document = head(module);
    if (!decoded(module)) return document;
    if (!module.diagnostics) {
        document["diagnostics"] = nullptr;
        return document;
    }
    Json readings = Json::array();
    for (const modulemap::Reading& reading : module.diagnostics->readings) {
        const modulemap::QuantityInfo& info = modulemap::infoOf(reading.quantity);
        Json entry{{"quantity", info.name},
                   {"lane", reading.lane == 0 ? Json(nullptr) : Json(reading.lane)},
                   {"unit", info.unit},
                   {"value", reading.value}};
        if (reading.quantity == Quantity::txPower || reading.quantity == Quantity::rxPower)
            entry["dbm"] = orNull(modulemap::dBm(reading.value));
        if (reading.thresholds)
            entry["thresholds"] = {{"high_alarm", reading.thresholds->highAlarm},
                                   {"low_alarm", reading.thresholds->lowAlarm},
                                   {"high_warning", reading.thresholds->highWarning},
                                   {"low_warning", reading.thresholds->lowWarning}};
        else
            entry["thresholds"] = nullptr;
        entry["flags"] = flagNames(reading.flags);
        readings.push_back(entry);
    }
    Json lanes = Json::array();
    for (const modulemap::LaneStatus& lane : module.diagnostics->lanes)
        lanes.push_back({{"lane", lane.lane},
                         {"tx_fault", lane.txFault},
                         {"rx_los", lane.rxLos},
                         {"tx_disabled", lane.txDisabled}});
    document["readings"] = readings;
    document["lanes"] = lanes;
    document["data_not_ready"] = module.diagnostics->dataNotReady;
    return document;
}

std::optional<ModuleSample> sampleOf(const ModuleDescription& module) {
    if (!decoded(module) || !module.diagnostics) return std::nullopt;
    ModuleSample sample;
    for (const modulemap::Reading& reading : module.diagnostics->readings) {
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

/*
 * Turns a decoded ModuleDescription into JSON documents, and single measured values into text.
 * Both public document functions begin with the same head and return it alone when the module was
 * not identified, so a caller must look at the condition before it expects further keys. The
 * helpers above them build the nested parts and mostly write null for what a module does not give,
 * so that a key stays in place. Nothing is read from a module and no state is kept: a document
 * depends on the description alone.
 */
#include "module_document.h"

#include <cmath>
#include <cstdio>

namespace modulemap {
namespace {

using Json = nlohmann::json;

// A code without a name keeps its number and gets a null name, so an unlisted identifier 5 becomes
// {"code": 5, "name": null}.
Json codeJson(const Code& code) {
    return {{"code", code.code}, {"name", code.name.empty() ? Json(nullptr) : Json(code.name)}};
}

// Keeps the key in the document when the module gave no value.
template <typename T>
Json orNull(const std::optional<T>& value) {
    // The test asks whether a value is present, not what it is: a stored 0 or false is written as
    // such, not as null.
    return value ? Json(*value) : Json(nullptr);
}

// A number as JSON can hold it: null for NaN and the infinities.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The part both documents share. "problem" is left out, not null, when there is nothing to tell.
Json head(const ModuleDescription& module) {
    Json document{{"schema_version", schemaVersion}, {"condition", conditionName(module.condition)}};
    if (!module.problem.empty()) document["problem"] = module.problem;
    // decode() fills in the identifier of a module of no known family but marks it as not
    // identified, so both documents end with this head; without this line the code would show in
    // the problem text alone.
    if (module.condition == Condition::unknownIdentifier)
        document["identifier"] = codeJson(module.identification.identifier);
    // Whatever is neither sfp nor qsfp is written as "cmis", so a further Family needs its own
    // case here.
    if (hasIdentification(module))
        document["type"] = module.family == Family::sfp ? "sfp" : module.family == Family::qsfp ? "qsfp" : "cmis";
    return document;
}

// The list keeps the module's order. A module that advertises no application gives an empty array,
// not null.
Json applicationsJson(const CmisIdentification& cmis) {
    Json list = Json::array();
    for (const Application& application : cmis.applications)
        list.push_back({{"number", application.number},
                        {"host_interface", application.hostInterface},
                        {"media_interface", application.mediaInterface},
                        {"host_lanes", application.hostLanes},
                        {"media_lanes", application.mediaLanes},
                        {"host_lane_assignment", application.hostLaneAssignment}});
    return list;
}

// What a CMIS module tells beyond the fields all families share.
Json cmisJson(const CmisIdentification& cmis) {
    // The fields wrapped in orNull() come from upper page 01h, which a flat-memory module does not
    // have; for such a module they are null. The fault cause is set in the fault state alone.
    return {{"revision", cmis.revision},
            {"flat_memory", cmis.flatMemory},
            {"module_state", codeJson(cmis.moduleState)},
            {"fault_cause", cmis.faultCause ? codeJson(*cmis.faultCause) : Json(nullptr)},
            {"state_changed", cmis.stateChanged},
            {"media_type", codeJson(cmis.mediaType)},
            {"applications", applicationsJson(cmis)},
            {"clei", cmis.clei},
            {"power_class", cmis.powerClass},
            {"max_power_w", cmis.maxPowerWatts},
            {"media_technology", codeJson(cmis.mediaTechnology)},
            {"firmware_revision", orNull(cmis.firmwareRevision)},
            {"hardware_revision", orNull(cmis.hardwareRevision)},
            {"banks", orNull(cmis.banks)},
            {"module_monitors", orNull(cmis.moduleMonitors)},
            {"lane_monitors", orNull(cmis.laneMonitors)},
            {"tx_bias_multiplier", orNull(cmis.biasMultiplier)},
            // Flag bytes latch: the read that gave them cleared them.
            {"latched_flags", "cleared by this read"}};
}

// One lane's status for any of the three families; the CMIS decoder alone fills in the optional
// part.
Json laneJson(const LaneStatus& lane) {
    Json entry{
        {"lane", lane.lane}, {"tx_fault", lane.txFault}, {"rx_los", lane.rxLos}, {"tx_disabled", lane.txDisabled}};
    // The SFP and QSFP decoders leave dataPathState empty, which marks the other three fields as
    // not read. Their keys are left out then, since false would claim that the signal was checked.
    if (lane.dataPathState)
        entry.update({{"data_path_state", codeJson(*lane.dataPathState)},
                      {"tx_los", lane.txLos},
                      {"tx_cdr_loss_of_lock", lane.txCdrLossOfLock},
                      {"rx_cdr_loss_of_lock", lane.rxCdrLossOfLock}});
    return entry;
}

// Lengths stored as 0 were skipped in decoding, so the array may be empty.
Json lengthsJson(const Identification& id) {
    Json lengths = Json::array();
    for (const Length& length : id.lengths)
        lengths.push_back({{"medium", length.medium}, {"value", length.value}, {"unit", length.unit}});
    return lengths;
}

Json attenuationJson(const Identification& id) {
    // Only copper cables get attenuation figures, so null tells "does not apply" where an empty
    // array would suggest a list that was read.
    if (id.attenuation.empty()) return nullptr;
    Json list = Json::array();
    for (const Attenuation& at : id.attenuation) list.push_back({{"ghz", at.gigahertz}, {"db", at.decibels}});
    return list;
}

// Stored and computed sums are both given even where they match, so that a reader can see the
// values behind "matches".
Json checksumsJson(const ModuleDescription& module) {
    Json checksums = Json::array();
    for (const Checksum& sum : module.checksums)
        checksums.push_back(
            {{"name", sum.name}, {"stored", sum.stored}, {"computed", sum.computed}, {"matches", sum.matches()}});
    return checksums;
}

// External is tested first and wins if a type byte sets both bits, as 0x30 does. That agrees with
// decodeSfpDiagnostics, which applies the external constants whenever their bit is set.
Json calibrationJson(const Identification& id) {
    if (id.externallyCalibrated) return "external";
    if (id.internallyCalibrated) return "internal";
    return nullptr;
}

Json readingJson(const Reading& reading) {
    const QuantityInfo& info = infoOf(reading.quantity);
    // Lane 0 stands for the whole module and becomes null; lanes proper count from 1.
    Json entry{{"quantity", info.name},
               {"lane", reading.lane == 0 ? Json(nullptr) : Json(reading.lane)},
               {"unit", info.unit},
               {"value", number(reading.value)}};
    // The "dbm" key exists for the two optical powers alone. 1 mW gives 0, and a power of 0 or
    // below has no logarithm and gives null.
    if (reading.quantity == Quantity::txPower || reading.quantity == Quantity::rxPower)
        entry["dbm"] = orNull(dBm(reading.value));
    // Thresholds are missing when their page does not exist, as with flat memory. Each level goes
    // through number(), since calibration constants can make a single one infinite or NaN.
    if (reading.thresholds)
        entry["thresholds"] = {{"high_alarm", number(reading.thresholds->highAlarm)},
                               {"low_alarm", number(reading.thresholds->lowAlarm)},
                               {"high_warning", number(reading.thresholds->highWarning)},
                               {"low_warning", number(reading.thresholds->lowWarning)}};
    else
        entry["thresholds"] = nullptr;
    entry["flags"] = flagNames(reading.flags);
    entry["implausible"] = reading.plausible() ? Json(nullptr) : Json(reading.implausible);
    return entry;
}

}  // namespace

// Adds the identification and checksums to the head. Condition and problem stay in it, so a module
// with a bad checksum is still shown in full beside the reason to doubt it.
Json identificationDocument(const ModuleDescription& module) {
    Json document = head(module);
    if (!hasIdentification(module)) return document;
    const Identification& id = module.identification;
    // nlohmann::json sorts the keys of an object, so the order written here does not reach the
    // output.
    document.update({
        {"identifier", codeJson(id.identifier)},
        {"extended_identifier", id.extendedIdentifier},
        {"connector", codeJson(id.connector)},
        {"encoding", codeJson(id.encoding)},
        {"nominal_rate_mbd", orNull(id.nominalRateMegabaud)},
        {"lengths", lengthsJson(id)},
        {"compliance", id.compliance},
        {"extended_compliance", id.extendedCompliance ? Json(id.extendedCompliance->code) : Json(nullptr)},
        {"extended_compliance_name", id.extendedCompliance && !id.extendedCompliance->name.empty()
                                         ? Json(id.extendedCompliance->name)
                                         : Json(nullptr)},
        {"cable", orNull(id.cable)},
        {"device_technology", id.deviceTechnology ? codeJson(*id.deviceTechnology) : Json(nullptr)},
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
        {"attenuation_db", attenuationJson(id)},
        {"cable_compliance", orNull(id.cableCompliance)},
        {"cable_compliance_names", id.cableComplianceNames},
        {"max_case_celsius", orNull(id.maxCaseCelsius)},
        {"max_case_given", module.family == Family::qsfp ? Json(id.maxCaseGiven) : Json(nullptr)},
        {"diagnostic_type", id.diagnosticType},
        {"diagnostics", id.diagnosticsImplemented},
        {"calibration", calibrationJson(id)},
        {"rx_power_measured", id.rxPowerAverage ? Json(*id.rxPowerAverage ? "average" : "OMA") : Json(nullptr)},
        {"tx_power_measured", orNull(id.txPowerMeasured)},
        {"checksums", checksumsJson(module)},
    });
    // The key is left out, not null, for SFP and QSFP modules.
    if (id.cmis) document["cmis"] = cmisJson(*id.cmis);
    return document;
}

// Alarms come before warnings and high before low. The flags are independent, so one reading can
// give both "high-alarm" and "high-warning".
std::vector<std::string> flagNames(const Flags& flags) {
    std::vector<std::string> names;
    if (flags.highAlarm) names.emplace_back("high-alarm");
    if (flags.lowAlarm) names.emplace_back("low-alarm");
    if (flags.highWarning) names.emplace_back("high-warning");
    if (flags.lowWarning) names.emplace_back("low-warning");
    return names;
}

std::string valueText(Quantity quantity, double value) {
    if (!std::isfinite(value)) return "-";
    // Temperature gets two decimals, bias three for its steps of 0.002 mA, the rest four: a
    // temperature of 25.50390625 shows as "25.50".
    const int decimals = quantity == Quantity::temperature ? 2 : quantity == Quantity::bias ? 3 : 4;
    char text[64];
    // A double can need over 300 digits in fixed form, which snprintf would cut off at the
    // buffer's end. Below 1e9 the text stays far under 64 characters.
    if (std::fabs(value) >= 1e9)
        std::snprintf(text, sizeof text, "%.*e", decimals + 2, value);
    else
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Adds readings and lane status to the head, or a null "diagnostics" where an identified module
// has none.
Json diagnosticsDocument(const ModuleDescription& module) {
    Json document = head(module);
    if (!hasIdentification(module)) return document;
    // Happens when an SFP does not implement diagnostics or when a page could not be trusted. The
    // single null key then takes the place of "readings", "lanes" and "data_not_ready".
    if (!module.diagnostics) {
        document["diagnostics"] = nullptr;
        return document;
    }
    Json readings = Json::array();
    for (const Reading& reading : module.diagnostics->readings) readings.push_back(readingJson(reading));
    Json lanes = Json::array();
    for (const LaneStatus& lane : module.diagnostics->lanes) lanes.push_back(laneJson(lane));
    document["readings"] = readings;
    document["lanes"] = lanes;
    document["data_not_ready"] = module.diagnostics->dataNotReady;
    // This document has no "cmis" object, so the module state, which tells how far the readings
    // mean anything, is repeated here.
    if (module.identification.cmis) {
        document["module_state"] = codeJson(module.identification.cmis->moduleState);
        document["latched_flags"] = "cleared by this read";
    }
    return document;
}

}  // namespace modulemap

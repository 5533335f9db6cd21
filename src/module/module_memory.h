// Plug-in modules on the board's I2C bus: SFP (identification at 0xA0,
// diagnostics at 0xA2), QSFP and CMIS modules (0xA0: a lower page and paged
// upper memory; CMIS lane pages in banks too).
// Reads a module's memory through whatever reaches its bus, and decodes
// those bytes into a description in physical units. The field tables are in
// module_memory.cpp; docs/modules.md tells what is decoded and how.
// libboardlink_module (boardlink_module.h) puts this behind a C interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace modulemap {

// 8-bit device addresses, as the board's I2C frames carry them (7-bit 0x50 and 0x51).
inline constexpr std::uint8_t identificationDevice = 0xA0;
inline constexpr std::uint8_t diagnosticsDevice = 0xA2;
inline constexpr std::size_t pageSize = 128;
// QSFP: writing this byte of the lower page selects the upper page seen at 128-255.
inline constexpr std::uint8_t pageSelectOffset = 127;
inline constexpr std::uint8_t thresholdsPage = 0x03;

enum class Family { sfp, qsfp, cmis };

// The bytes a module gave, as read at offset 0 on.
struct ModuleMemory {
    // SFP: A0h, 0 to 127 (or 255). QSFP: the lower page and upper page 00h, 0 to 255.
    std::vector<std::uint8_t> identification;
    // SFP: A2h from 0 (0 to 127 as read, at least 0 to 117 needed). QSFP: upper page 03h as read at 128 to 255.
    // Empty when the module has none (an SFP without diagnostics, a QSFP of flat memory).
    std::vector<std::uint8_t> diagnostics;
    // QSFP: byte 127 as read back after selecting page 03h; none when not read.
    // CMIS: bytes 127 and 126 as read back after a select that did not take.
    std::optional<std::uint8_t> pageSelectReadBack;
    std::optional<std::uint8_t> bankSelectReadBack;
    std::optional<std::uint8_t> pageNotTaken;  // CMIS: the page whose select did not take
};

// A memory image: an SFP's A0h (256 bytes) then A2h (256); a QSFP's lower
// page then upper pages 00h and 03h; a CMIS module's lower page then upper
// pages 00h, 01h, 02h, 10h and 11h (10h and 11h of bank 0). A shorter image
// holds what was read.
inline constexpr std::size_t sfpImageSize = 512;
inline constexpr std::size_t qsfpImageSize = 384;
inline constexpr std::size_t cmisImageSize = 768;
// CMIS: the upper pages read after page 00h, in the image's order.
inline constexpr std::uint8_t cmisPages[] = {0x01, 0x02, 0x10, 0x11};
std::vector<std::uint8_t> imageOf(const ModuleMemory& memory);
ModuleMemory memoryOfImage(std::span<const std::uint8_t> image);

// What reaches the module's bus. Each call reads or writes the whole span or
// throws; a board's failure is the caller's to report.
class ModuleBus {
public:
    virtual ~ModuleBus() = default;
    virtual void read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) = 0;
    virtual void write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) = 0;
};

// Whether an identifier (byte 0) names a QSFP, and whether bytes read are
// those of an absent module (0xFF everywhere).
bool isQsfp(std::uint8_t identifier);
bool isAbsent(std::span<const std::uint8_t> bytes);

// CMIS modules (QSFP-DD 0x18, OSFP 0x19, QSFP112 and later from 0x1E to 0x3F): the
// lower page's module state (byte 3 bits 3-1) and global controls (byte 26).
bool isCmis(std::uint8_t identifier);
inline constexpr std::uint8_t cmisStateOffset = 3;
inline constexpr std::uint8_t cmisControlsOffset = 26;
inline constexpr std::uint8_t cmisLowPowerRequest = 0x10;  // LowPwrRequestSW: 1 asks for low power
inline constexpr std::uint8_t bankSelectOffset = 126;
enum class CmisState : std::uint8_t { lowPower = 1, poweringUp = 2, ready = 3, poweringDown = 4, fault = 5 };
inline unsigned cmisStateOf(std::uint8_t stateByte) { return stateByte >> 1 & 7u; }
// "ModuleLowPwr" ... "ModuleFault"; "reserved" for the other values.
const char* cmisStateName(unsigned state);
// The 256 bytes a CMIS module shows with bank `bank`, upper page `page`
// selected. Both selects are put back to bank 0, page 00h afterwards.
std::vector<std::uint8_t> readCmisPage(ModuleBus& bus, std::uint8_t page, std::uint8_t bank);

// Reads what decode() needs: the identification first, then what its
// identifier says is there. A QSFP is left with upper page 00h selected.
// `whole` reads an SFP's A0h and A2h to 255, for a memory image.
ModuleMemory readModuleMemory(ModuleBus& bus, bool whole = false);

// The 256 bytes a QSFP shows with upper page `page` selected: the lower
// page, then the upper page. The page select is put back to 00h afterwards.
std::vector<std::uint8_t> readQsfpPage(ModuleBus& bus, std::uint8_t page);

enum class Condition {
    decoded,            // every checksum matches
    badChecksum,        // decoded, but a checksum does not match: the values may be wrong
    absent,             // every byte read 0xFF: nothing answers at 0xA0
    unknownIdentifier,  // byte 0 names no SFP, QSFP or CMIS module
    truncated,          // fewer bytes than the memory map needs
    noAnswer,           // identification present, but the diagnostics (A2h, upper page 03h) read 0xFF throughout
    pageNotSelected,    // a QSFP's page select did not take: page 00h stood where page 03h was read
    implausible,        // checksums match, but a reading or threshold is one that no module can measure
};

const char* conditionName(Condition condition);  // "decoded", "bad-checksum", ...

// A code and what it means; `name` is empty for a code that the tables do not know.
struct Code {
    std::uint8_t code = 0;
    std::string name;
};

struct Length {
    std::string medium;  // "single-mode fibre", "OM3", "copper cable", ...
    double value = 0;
    std::string unit;  // "m" or "km"
};

// A QSFP copper cable's attenuation at a frequency (bytes 186-189).
struct Attenuation {
    double gigahertz = 0;
    std::uint8_t decibels = 0;
};

struct Checksum {
    std::string name;  // CC_BASE, CC_EXT, CC_DMI; CMIS: page 00h, page 01h, page 02h
    std::uint8_t stored = 0;
    std::uint8_t computed = 0;
    bool matches() const { return stored == computed; }
};

// A CMIS application (lower page bytes 86-117): interface codes as stored.
struct Application {
    int number = 1;
    std::uint8_t hostInterface = 0;
    std::uint8_t mediaInterface = 0;
    int hostLanes = 0;
    int mediaLanes = 0;
    std::uint8_t hostLaneAssignment = 0;
};

// What a CMIS module tells beyond the fields all families share.
struct CmisIdentification {
    std::string revision;  // "5.0", byte 1
    bool flatMemory = false;
    Code moduleState;                // byte 3 bits 3-1
    std::optional<Code> faultCause;  // byte 41, in ModuleFault
    bool stateChanged = false;       // byte 8 bit 0, latched
    Code mediaType;                  // byte 85
    std::vector<Application> applications;
    std::string clei;
    int powerClass = 1;  // byte 200 bits 7-5, plus 1
    double maxPowerWatts = 0;
    Code mediaTechnology;  // byte 212
    // Page 01h (none on flat memory).
    std::optional<std::string> firmwareRevision, hardwareRevision;
    std::optional<int> banks;  // 1, 2 or 4
    std::optional<std::uint8_t> moduleMonitors, laneMonitors;
    std::optional<int> biasMultiplier;
};

struct Identification {
    Code identifier;
    std::uint8_t extendedIdentifier = 0;
    Code connector;
    Code encoding;
    // Nominal signalling rate in MBd; none when unspecified (0). At 0xFF the
    // rate is in the byte that the map names instead, in units of 250 MBd.
    std::optional<double> nominalRateMegabaud;
    bool rateAboveByte = false;              // byte 12 (SFP) or 140 (QSFP) is 0xFF
    std::vector<Length> lengths;             // only those that are not 0
    std::vector<std::string> compliance;     // the codes that are set, named, or "byte N bit B"
    std::optional<Code> extendedCompliance;  // SFP byte 36, QSFP byte 192
    std::optional<std::string> cable;        // "passive" or "active": SFP byte 8, QSFP byte 147
    std::optional<Code> deviceTechnology;    // QSFP byte 147, its top four bits
    std::string vendorName;
    std::string vendorOui;  // "00:90:65"
    std::string partNumber;
    std::string revision;
    std::string serialNumber;
    std::string dateCode;             // the eight characters as stored
    std::optional<std::string> date;  // "2026-12-24", when the first six are digits of a date
    std::string lot;
    std::optional<double> wavelengthNm;            // none for a cable (SFP) or copper cable (QSFP)
    std::optional<std::uint16_t> cableCompliance;  // SFP cable (byte 8 bit 2 or 3): bytes 60-61
    std::vector<std::string> cableComplianceNames;
    std::optional<double> wavelengthToleranceNm;  // QSFP
    std::vector<Attenuation> attenuation;         // QSFP copper cable, in place of the wavelength
    std::optional<std::uint8_t> maxCaseCelsius;   // QSFP; 70 when byte 190 gives none
    bool maxCaseGiven = false;                    // QSFP byte 190 is not 0
    std::uint8_t diagnosticType = 0;
    bool diagnosticsImplemented = false;  // SFP byte 92 bit 6; a QSFP always has them
    bool internallyCalibrated = false;
    bool externallyCalibrated = false;
    std::optional<bool> rxPowerAverage;   // true average, false OMA
    std::optional<bool> txPowerMeasured;  // QSFP byte 220 bit 2
    std::optional<CmisIdentification> cmis;
};

enum class Quantity { temperature, supply, bias, txPower, rxPower };

struct QuantityInfo {
    Quantity quantity;
    const char* name;      // "temperature", "tx_power": one word in JSON, metrics, CSV and Python
    const char* title;     // "TX power", for tables
    const char* unit;      // "°C", "V", "mA", "mW"
    const char* baseUnit;  // of the Prometheus gauge: "celsius", "volts", "amperes", "watts"
    double perBaseUnit;    // this many of the unit make one base unit (1000 mA in 1 A)
};

extern const std::array<QuantityInfo, 5> quantities;
const QuantityInfo& infoOf(Quantity quantity);

struct Levels {
    double highAlarm = 0;
    double lowAlarm = 0;
    double highWarning = 0;
    double lowWarning = 0;
};

struct Flags {
    bool highAlarm = false;
    bool lowAlarm = false;
    bool highWarning = false;
    bool lowWarning = false;
    bool alarm() const { return highAlarm || lowAlarm; }
    bool warning() const { return highWarning || lowWarning; }
};

struct Reading {
    Quantity quantity = Quantity::temperature;
    int lane = 0;                      // 0 for the module's own (temperature, supply), 1 to 8 for a lane's
    double value = 0;                  // in the quantity's unit
    std::optional<Levels> thresholds;  // none: a QSFP of flat memory
    Flags flags;
    // Why no module can have measured this (the value or its thresholds):
    // "not finite", "negative", "beyond 16 bits", "thresholds out of order";
    // empty when plausible.
    std::string implausible;
    bool plausible() const { return implausible.empty(); }
};

// Power in dBm; none at 0 mW or below.
std::optional<double> dBm(double milliwatts);

struct LaneStatus {
    int lane = 1;
    bool txFault = false;
    bool rxLos = false;
    bool txDisabled = false;
    // CMIS, page 11h (latched flags, cleared by the read that gave them).
    std::optional<Code> dataPathState;
    bool txLos = false;
    bool txCdrLossOfLock = false;
    bool rxCdrLossOfLock = false;
};

struct Diagnostics {
    std::vector<Reading> readings;  // temperature, supply, then bias, TX power, RX power of each lane
    std::vector<LaneStatus> lanes;
    bool dataNotReady = false;
};

struct ModuleDescription {
    Condition condition = Condition::truncated;
    bool identified = false;  // the identification below was decoded
    std::string problem;      // for a person, when the condition is not decoded
    Family family = Family::sfp;
    Identification identification;
    std::vector<Checksum> checksums;
    std::optional<Diagnostics> diagnostics;  // none when the module has none
};

// Whether the identification was decoded (also with a bad checksum, no
// answer from the diagnostics or implausible readings).
bool hasIdentification(const ModuleDescription& module);
// Whether the readings may be shown as measured: every checksum matches and
// every reading is plausible.
bool sound(const ModuleDescription& module);

// Decodes what readModuleMemory read. Absent, unknown and truncated
// memories carry no identification or diagnostics; a bad checksum carries
// both, with the checksums that do not match; no answer and a page not
// selected carry the identification alone.
ModuleDescription decode(const ModuleMemory& memory);

}  // namespace modulemap

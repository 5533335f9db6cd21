/*
 * Fetches an SFP's or QSFP's memory over a ModuleBus and turns the bytes into a ModuleDescription.
 * The two halves meet in ModuleMemory: readModuleMemory chooses by byte 0 what to fetch, and
 * decode chooses its decoder by the same byte without touching the bus. The byte helpers index
 * without bounds checks, so decodeSfp and decodeQsfp compare sizes with the needed counts before
 * using them. Trouble in the bytes is returned as a condition and a problem text. A QSFP's upper
 * half shows whichever page was last selected, so a page is selected before that half is read, and
 * page 00h is left selected on return.
 */
#include "module_memory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace modulemap {
namespace {

// Identifiers (byte 0 of A0h; bytes 0 and 128 on a QSFP).
constexpr std::uint8_t sfpIdentifier = 0x03;
// 0x18 and 0x19 have names in identifierNames but are left out here, so decode() can name such a
// module and still refuse it.
constexpr std::uint8_t qsfpIdentifiers[] = {0x0C, 0x0D, 0x11};

struct CodeName {
    std::uint8_t code;
    const char* name;
};

constexpr CodeName identifierNames[] = {
    {0x00, "unknown or unspecified"},
    {0x01, "GBIC"},
    {0x02, "soldered to the motherboard"},
    {0x03, "SFP/SFP+/SFP28"},
    {0x0C, "QSFP"},
    {0x0D, "QSFP+"},
    {0x11, "QSFP28"},
    {0x18, "QSFP-DD"},
    {0x19, "OSFP"},
};

// Connectors, the same codes on SFP (byte 2) and QSFP (byte 130).
constexpr CodeName connectorNames[] = {
    {0x01, "SC"},
    {0x07, "LC"},
    {0x0B, "optical pigtail"},
    {0x0C, "MPO 1x12"},
    {0x21, "copper pigtail"},
    {0x22, "RJ45"},
    {0x23, "no separable connector"},
};
// Changes how decodeSfpIdentification reads two places: byte 18 becomes a cable length in metres,
// and the word at 60 becomes compliance bits instead of a wavelength.
constexpr std::uint8_t copperPigtail = 0x21;

// SFP byte 11. A QSFP's encoding (byte 139) is shown as its code alone.
constexpr CodeName sfpEncodingNames[] = {
    {0, "unspecified"},     {1, "8B/10B"},  {2, "4B/5B"},     {3, "NRZ"},  {4, "Manchester"},
    {5, "SONET scrambled"}, {6, "64B/66B"}, {7, "256B/257B"}, {8, "PAM4"},
};

// SFP compliance codes that have names: byte, bit, name. Every other bit of
// bytes 3 to 10 that is set is listed as "byte N bit B".
struct ComplianceBit {
    std::size_t byte;
    int bit;
    const char* name;
};
// Only bytes 3 and 6 have entries. Bit 4 of byte 3 is listed as "10GBASE-SR", while bit 2 of byte
// 8 comes out as "byte 8 bit 2".
constexpr ComplianceBit sfpComplianceNames[] = {
    {3, 7, "10GBASE-ER"}, {3, 6, "10GBASE-LRM"}, {3, 5, "10GBASE-LR"},  {3, 4, "10GBASE-SR"},
    {6, 7, "BASE-PX"},    {6, 6, "BASE-BX10"},   {6, 5, "100BASE-FX"},  {6, 4, "100BASE-LX/LX10"},
    {6, 3, "1000BASE-T"}, {6, 2, "1000BASE-CX"}, {6, 1, "1000BASE-LX"}, {6, 0, "1000BASE-SX"},
};

// A text field: offset and size.
struct TextField {
    std::size_t offset;
    std::size_t size;
};

// Where one map keeps its identification; the QSFP's at upper page 00h.
struct IdentificationMap {
    // The two families share these positions but not the meaning of each value: encoding, nominal
    // rate, compliance and wavelength are decoded per family, the rest in decodeCommon.
    std::size_t identifier, extendedIdentifier, connector, encoding, nominalRate;
    TextField compliance, vendorName, vendorOui, partNumber, revision, serialNumber, dateCode;
    std::size_t wavelength, diagnosticType;
    std::size_t needed;  // bytes of the identification memory that decoding reads
};

// SFP, A0h.
constexpr IdentificationMap sfpMap{
    .identifier = 0,
    .extendedIdentifier = 1,
    .connector = 2,
    .encoding = 11,
    .nominalRate = 12,  // units of 100 MBd; 0xFF: above 25.4 GBd
    .compliance = {3, 8},
    .vendorName = {20, 16},
    .vendorOui = {37, 3},
    .partNumber = {40, 16},
    .revision = {56, 4},
    .serialNumber = {68, 16},
    .dateCode = {84, 8},  // YYMMDD and two lot characters
    .wavelength = 60,     // nm; a copper cable's compliance bits instead
    .diagnosticType = 92,
    .needed = 96,
};

// QSFP, upper page 00h (offsets as read from the lower page on).
constexpr IdentificationMap qsfpMap{
    .identifier = 128,
    .extendedIdentifier = 129,  // power class
    .connector = 130,
    .encoding = 139,
    .nominalRate = 140,  // units of 100 Mb/s
    .compliance = {131, 8},
    .vendorName = {148, 16},
    .vendorOui = {165, 3},
    .partNumber = {168, 16},
    .revision = {184, 2},
    .serialNumber = {196, 16},
    .dateCode = {212, 8},
    .wavelength = 186,  // units of 0.05 nm
    .diagnosticType = 220,
    .needed = 224,
};

// SFP lengths, bytes 14 to 19: byte, medium, metres per count. Byte 18 is a
// copper cable's length in metres when the connector is a copper pigtail.
struct LengthField {
    std::size_t byte;
    const char* medium;
    // Multiplies the stored count into unitName, which is km for byte 14 and m for the others: a
    // count of 10 gives 10 km in byte 14 and 100 m in byte 16.
    double unit;
    const char* unitName;
};
constexpr LengthField sfpLengths[] = {
    {14, "single-mode fibre", 1, "km"},
    {15, "single-mode fibre", 100, "m"},
    {16, "OM2 (50 um)", 10, "m"},
    {17, "OM1 (62.5 um)", 10, "m"},
    {18, "OM4", 10, "m"},
    {19, "OM3", 10, "m"},
};
constexpr std::size_t sfpCopperLength = 18;
constexpr std::size_t qsfpLengthsFirst = 142, qsfpLengthsLast = 146;  // the map gives no media or units
constexpr std::size_t qsfpWavelengthTolerance = 188;                  // units of 0.005 nm
constexpr std::size_t qsfpMaxCaseTemperature = 190;                   // degrees Celsius

// Checksums: name, first and last byte summed, where the sum is stored.
struct ChecksumField {
    const char* name;
    // Both ends of the range are included. The offsets index the span given to checksum(), so the
    // QSFP's start at 128 in the lower page and upper page 00h laid end to end.
    std::size_t first, last, stored;
};
constexpr ChecksumField sfpBaseChecksum{"CC_BASE", 0, 62, 63};
constexpr ChecksumField sfpExtendedChecksum{"CC_EXT", 64, 94, 95};
constexpr ChecksumField sfpDiagnosticsChecksum{"CC_DMI", 0, 94, 95};  // of A2h
constexpr ChecksumField qsfpBaseChecksum{"CC_BASE", 128, 190, 191};
constexpr ChecksumField qsfpExtendedChecksum{"CC_EXT", 192, 222, 223};

// SFP byte 92, the diagnostic monitoring type.
constexpr std::uint8_t diagnosticsImplementedBit = 1 << 6;
constexpr std::uint8_t internallyCalibratedBit = 1 << 5;
// Chooses the external formulas in Calibration; the internally calibrated bit is only reported.
constexpr std::uint8_t externallyCalibratedBit = 1 << 4;
constexpr std::uint8_t rxPowerAverageBit = 1 << 3;

// Counts per unit of each measurement: one count is 1/256 °C (signed),
// 100 µV, 2 µA or 0.1 µW. Values are counts divided by these, which gives
// 0.6022 mW for 6022 counts where a product would give 0.6022000000000001.
double countsPerUnit(Quantity quantity) {
    // The divisors fix the units of a Reading: a supply word of 33000 becomes 3.3 V, a bias word
    // of 3000 becomes 6 mA, and a temperature word of 6400 becomes 25 °C.
    switch (quantity) {
        case Quantity::temperature:
            return 256;
        case Quantity::supply:
            return 1e4;
        case Quantity::bias:
            return 500;
        case Quantity::txPower:
        case Quantity::rxPower:
            return 1e4;
    }
    // Reached only by a value that has no case above; dividing by 1 leaves its raw count.
    return 1;
}

// SFP, A2h: each measurement's value and thresholds (high alarm, low alarm,
// high warning, low warning, 2 bytes each), its bit in the alarm and warning
// flag words (bytes 112-113 and 116-117, bit 15 the top bit of 112), and its
// external calibration: slope (unsigned 8.8) and offset (signed) at
// `calibration` and `calibration` + 2. RX power has a polynomial instead.
struct SfpMeasurement {
    Quantity quantity;
    std::size_t value;
    std::size_t thresholds;
    int highFlagBit;  // its low flag is the next bit down
    // RX power's 0 in the table is never used as an offset, because Calibration::counts takes the
    // polynomial branch first.
    std::size_t calibration;
};
// The order here is the order of the readings in the result, module-wide ones first. Supply's 13,
// for example, puts its high flag at bit 13 and its low flag at bit 12, in the alarm word and the
// warning word alike.
constexpr SfpMeasurement sfpMeasurements[] = {
    {Quantity::temperature, 96, 0, 15, 84}, {Quantity::supply, 98, 8, 13, 88},  {Quantity::bias, 100, 16, 11, 76},
    {Quantity::txPower, 102, 24, 9, 80},    {Quantity::rxPower, 104, 32, 7, 0},
};
// Five singles of 4 bytes fill bytes 56 to 75, right up to the bias slope at 76.
constexpr std::size_t sfpRxPowerCoefficients = 56;  // Rx_PWR(4) down to Rx_PWR(0), IEEE 754 singles
constexpr std::size_t sfpStatus = 110;
constexpr std::size_t sfpAlarmFlags = 112;
constexpr std::size_t sfpWarningFlags = 116;
// One past byte 117, the end of the warning flags and the highest A2h byte that decoding reads.
// Raise it if a later byte is ever decoded.
constexpr std::size_t sfpDiagnosticsNeeded = 118;
// Byte 110.
constexpr std::uint8_t txDisablePinBit = 1 << 7;
constexpr std::uint8_t softTxDisableBit = 1 << 6;
constexpr std::uint8_t txFaultBit = 1 << 2;
constexpr std::uint8_t rxLosBit = 1 << 1;
// Also tested in the QSFP's byte 2, where the flag sits at the same bit.
constexpr std::uint8_t dataNotReadyBit = 1 << 0;

// QSFP lower page.
constexpr std::size_t qsfpStatus = 2;  // bit 2 flat memory, bit 0 data not ready
constexpr std::uint8_t flatMemoryBit = 1 << 2;
constexpr std::size_t qsfpRxLos = 3;       // bits 0-3, lanes 1-4
constexpr std::size_t qsfpTxFault = 4;     // bits 0-3
constexpr std::size_t qsfpTxDisable = 86;  // bits 0-3
constexpr std::size_t qsfpLanes = 4;

// QSFP measurements: value (module-wide, or lane 1 of four 2-byte values),
// thresholds on upper page 03h (offset as on the page), and flags: a module
// quantity's in bits 7-4 of one byte, a lane quantity's a nibble per lane
// from `flags` on (lane 1 in the top nibble).
struct QsfpMeasurement {
    Quantity quantity;
    bool perLane;
    std::size_t value;
    // Counted from 128, so decodeQsfpDiagnostics subtracts upperPageStart to index the page: 176
    // for RX power is byte 48 of page03.
    std::size_t thresholds;
    // Two lanes share a byte. RX power's flags start at 9, so lanes 1 and 2 are in byte 9 and
    // lanes 3 and 4 in byte 10.
    std::size_t flags;
};
constexpr QsfpMeasurement qsfpMeasurements[] = {
    {Quantity::temperature, false, 22, 128, 6}, {Quantity::supply, false, 26, 144, 7},
    {Quantity::bias, true, 42, 184, 11},        {Quantity::txPower, true, 50, 192, 13},
    {Quantity::rxPower, true, 34, 176, 9},
};
// The lower page followed by upper page 00h, which lets the map's offsets from 128 on index the
// joined bytes directly.
constexpr std::size_t qsfpIdentificationNeeded = 256;
constexpr std::size_t qsfpDiagnosticsNeeded = 128;  // upper page 03h
constexpr std::size_t upperPageStart = 128;

// Multi-byte numbers are big-endian.
std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The caller must ensure that at + 1 is inside the span. Bytes 0x01 0x80 give 384.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::int16_t signedWord(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Reads the same 16 bits as two's complement: 0xFF00 is -256, which as a temperature is -1 °C.
    return static_cast<std::int16_t>(word(bytes, at));
}

float single(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Each high byte is widened before its shift; a plain byte would be promoted to int, and one
    // of 0x80 or more shifted by 24 would run into the sign bit.
    const auto bits = static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
                      static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    // Takes the 32 bits as a float's representation, without a numeric conversion. The result may
    // be a NaN or an infinity if the module stores one.
    return std::bit_cast<float>(bits);
}

std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

Code lookUp(std::span<const CodeName> table, std::uint8_t code) {
    for (const CodeName& entry : table)
        if (entry.code == code) return {code, entry.name};
    // An unknown code keeps its number and gets an empty name, which is how decode() knows to
    // leave the name out of its message.
    return {code, ""};
}

// ASCII padded with spaces; anything unprintable shows as '?'.
std::string text(std::span<const std::uint8_t> bytes, TextField field) {
    // Only spaces at the end are removed. Bytes inside the field keep their positions, and a field
    // padded with zeros ends in question marks.
    std::string value;
    for (std::size_t i = 0; i < field.size; ++i) {
        const std::uint8_t byte = bytes[field.offset + i];
        value += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

std::uint8_t sumOf(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t last) {
    // The range end is exclusive, hence the + 1 to include last. The sum runs in unsigned int and
    // the cast keeps its low 8 bits: three bytes of 0xFF add up to 765 and give 0xFD.
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(last) + 1, 0u));
}

Checksum checksum(std::span<const std::uint8_t> bytes, const ChecksumField& field) {
    // Records the stored and the computed sum without judging them; checkChecksums does that once
    // the rest is decoded.
    return {field.name, bytes[field.stored], sumOf(bytes, field.first, field.last)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYMMDD" of the 21st century, checked for a month and day that exist.
std::optional<std::string> dateOf(const std::string& code) {
    // text() has trimmed the field, so it may be shorter than six characters; the size test must
    // come first for begin() + 6 to be valid.
    if (code.size() < 6 || !std::all_of(code.begin(), code.begin() + 6, isDigit)) return std::nullopt;
    const int month = (code[2] - '0') * 10 + (code[3] - '0');
    const int day = (code[4] - '0') * 10 + (code[5] - '0');
    // "240229" passes and becomes "2024-02-29"; "241301" is turned down for month 13. The raw text
    // stays in dateCode either way.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return "20" + code.substr(0, 2) + "-" + code.substr(2, 2) + "-" + code.substr(4, 2);
}

// Expects bytes already checked to be long enough for the map, and leaves id.identifier to the
// caller.
void decodeCommon(std::span<const std::uint8_t> bytes, const IdentificationMap& map, Identification& id) {
    id.extendedIdentifier = bytes[map.extendedIdentifier];
    id.connector = lookUp(connectorNames, bytes[map.connector]);
    id.vendorName = text(bytes, map.vendorName);
    char oui[16];
    std::snprintf(oui, sizeof oui, "%02x:%02x:%02x", bytes[map.vendorOui.offset], bytes[map.vendorOui.offset + 1],
                  bytes[map.vendorOui.offset + 2]);
    id.vendorOui = oui;
    id.partNumber = text(bytes, map.partNumber);
    id.revision = text(bytes, map.revision);
    id.serialNumber = text(bytes, map.serialNumber);
    const std::string date = text(bytes, map.dateCode);
    id.dateCode = date;
    id.date = dateOf(date);
    // The size test also keeps substr(6) from throwing on a short field. "240229A1" has the lot
    // "A1"; "240229" followed by two spaces has none.
    id.lot = date.size() > 6 ? date.substr(6) : "";
    id.diagnosticType = bytes[map.diagnosticType];
}

void decodeSfpIdentification(std::span<const std::uint8_t> a0, Identification& id) {
    // Comes first because the diagnostic flags at the end are taken from the diagnosticType it
    // stores.
    decodeCommon(a0, sfpMap, id);
    id.encoding = lookUp(sfpEncodingNames, a0[sfpMap.encoding]);
    const std::uint8_t rate = a0[sfpMap.nominalRate];
    id.rateAboveByte = rate == 0xFF;
    // 0 and 0xFF are not rates, so nominalRateMegabaud is left unset for both; 0xFF is reported
    // through rateAboveByte instead. A byte of 103 gives 10300 MBd.
    if (rate != 0 && rate != 0xFF) id.nominalRateMegabaud = rate * 100.0;
    const bool copper = a0[sfpMap.connector] == copperPigtail;
    for (const LengthField& field : sfpLengths) {
        // A zero count adds no entry, so the list holds only lengths that the module states.
        if (a0[field.byte] == 0) continue;
        if (copper && field.byte == sfpCopperLength)
            id.lengths.push_back({"copper cable", a0[field.byte] * 1.0, "m"});
        else
            id.lengths.push_back({field.medium, a0[field.byte] * field.unit, field.unitName});
    }
    // Bytes go upwards and bits from 7 down, which fixes the order of the compliance list.
    for (std::size_t byte = sfpMap.compliance.offset; byte < sfpMap.compliance.offset + sfpMap.compliance.size; ++byte)
        for (int bit = 7; bit >= 0; --bit) {
            if ((a0[byte] >> bit & 1) == 0) continue;
            const auto named =
                std::find_if(std::begin(sfpComplianceNames), std::end(sfpComplianceNames),
                             [&](const ComplianceBit& entry) { return entry.byte == byte && entry.bit == bit; });
            id.compliance.push_back(named != std::end(sfpComplianceNames)
                                        ? std::string(named->name)
                                        : "byte " + std::to_string(byte) + " bit " + std::to_string(bit));
        }
    id.extendedCompliance = a0[36];
    // Bytes 60 and 61 have two readings, so only one of the two fields is set, depending on the
    // connector.
    if (copper)
        id.cableCompliance = word(a0, sfpMap.wavelength);
    else
        id.wavelengthNm = word(a0, sfpMap.wavelength);
    id.diagnosticsImplemented = (id.diagnosticType & diagnosticsImplementedBit) != 0;
    id.internallyCalibrated = (id.diagnosticType & internallyCalibratedBit) != 0;
    id.externallyCalibrated = (id.diagnosticType & externallyCalibratedBit) != 0;
    id.rxPowerAverage = (id.diagnosticType & rxPowerAverageBit) != 0;
}

void decodeQsfpIdentification(std::span<const std::uint8_t> memory, Identification& id) {
    decodeCommon(memory, qsfpMap, id);
    id.encoding = {memory[qsfpMap.encoding], ""};
    // Unlike on an SFP, 0xFF is decoded here as an ordinary count.
    if (const std::uint8_t rate = memory[qsfpMap.nominalRate]; rate != 0) id.nominalRateMegabaud = rate * 100.0;
    // With no medium or unit to go by, a non-zero byte is listed under its own position with the
    // plain count and an empty unit.
    for (std::size_t byte = qsfpLengthsFirst; byte <= qsfpLengthsLast; ++byte)
        if (memory[byte] != 0) id.lengths.push_back({"byte " + std::to_string(byte), memory[byte] * 1.0, ""});
    for (std::size_t byte = qsfpMap.compliance.offset; byte < qsfpMap.compliance.offset + qsfpMap.compliance.size;
         ++byte)
        for (int bit = 7; bit >= 0; --bit)
            if ((memory[byte] >> bit & 1) != 0)
                id.compliance.push_back("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
    // A word of 17000 gives 850 nm; a tolerance word of 2000 gives 10 nm.
    id.wavelengthNm = word(memory, qsfpMap.wavelength) * 0.05;
    id.wavelengthToleranceNm = word(memory, qsfpWavelengthTolerance) * 0.005;
    id.maxCaseCelsius = memory[qsfpMaxCaseTemperature];
    // Set without consulting diagnosticType: the measurements are in the lower page, which
    // decodeQsfp has already required.
    id.diagnosticsImplemented = true;
}

// Reads four consecutive words starting at `at`, in the order high alarm, low alarm, high warning,
// low warning. toValue turns raw counts into the unit, so thresholds and readings share one
// conversion.
Levels levels(std::span<const std::uint8_t> bytes, std::size_t at, bool isSigned, const auto& toValue) {
    const auto raw = [&](std::size_t i) -> double {
        // Both branches are promoted to int, so the sign survives. Without the signed reading, a
        // low alarm of -5 °C (0xFB00) would come out as 251 °C.
        return isSigned ? signedWord(bytes, at + 2 * i) : word(bytes, at + 2 * i);
    };
    // Filled by position, so the members of Levels must stay in the order of the words in memory.
    return {toValue(raw(0)), toValue(raw(1)), toValue(raw(2)), toValue(raw(3))};
}

// An externally calibrated SFP: slope × raw + offset in counts; RX power by
// its polynomial. Internally calibrated modules need neither.
struct Calibration {
    bool external = false;
    // A view of the caller's A2h bytes, not a copy; they must outlive this object.
    std::span<const std::uint8_t> a2;

    double counts(const SfpMeasurement& measurement, double raw) const {
        if (!external) return raw;
        if (measurement.quantity == Quantity::rxPower) {
            double sum = 0;
            // Horner's scheme: each round multiplies the sum by raw and adds the next coefficient.
            // With Rx_PWR(1) at 1 and the others at 0, the sum is 0 for three rounds, then 1, then
            // raw itself.
            for (std::size_t power = 0; power <= 4; ++power)  // Rx_PWR(4) first
                sum = sum * raw + single(a2, sfpRxPowerCoefficients + 4 * power);
            return sum;
        }
        // The slope's upper byte is whole units and its lower byte 256ths. A slope of 0x0180 is
        // 1.5, so a raw value of 1000 with an offset of -10 gives 1490 counts.
        const double slope = word(a2, measurement.calibration) / 256.0;
        const double offset = signedWord(a2, measurement.calibration + 2);
        return slope * raw + offset;
    }
};

Diagnostics decodeSfpDiagnostics(std::span<const std::uint8_t> a2, bool external) {
    const Calibration calibration{external, a2};
    const std::uint16_t alarms = word(a2, sfpAlarmFlags);
    const std::uint16_t warnings = word(a2, sfpWarningFlags);
    Diagnostics diagnostics;
    for (const SfpMeasurement& measurement : sfpMeasurements) {
        const bool isSigned = measurement.quantity == Quantity::temperature;
        // Calibrates first and divides into the unit after, because the offset is in counts.
        // Thresholds pass through it too, so they can be compared with the reading.
        const auto toValue = [&](double raw) {
            return calibration.counts(measurement, raw) / countsPerUnit(measurement.quantity);
        };
        Reading reading;
        reading.quantity = measurement.quantity;
        // Lane 0 stands for the whole module; the laser and receiver readings belong to the SFP's
        // only lane, 1.
        reading.lane =
            measurement.quantity == Quantity::temperature || measurement.quantity == Quantity::supply ? 0 : 1;
        reading.value = toValue(isSigned ? signedWord(a2, measurement.value) : word(a2, measurement.value));
        reading.thresholds = levels(a2, measurement.thresholds, isSigned, toValue);
        const int high = measurement.highFlagBit;
        // The same bit numbers serve both words. For RX power, high is 7: the top bit of byte 113
        // for the high alarm and of byte 117 for the high warning, with the low flags at bit 6.
        reading.flags = {.highAlarm = (alarms >> high & 1) != 0,
                         .lowAlarm = (alarms >> (high - 1) & 1) != 0,
                         .highWarning = (warnings >> high & 1) != 0,
                         .lowWarning = (warnings >> (high - 1) & 1) != 0};
        diagnostics.readings.push_back(reading);
    }
    const std::uint8_t status = a2[sfpStatus];
    // The transmitter counts as disabled when either the pin or the software bit says so.
    diagnostics.lanes.push_back({.lane = 1,
                                 .txFault = (status & txFaultBit) != 0,
                                 .rxLos = (status & rxLosBit) != 0,
                                 .txDisabled = (status & (txDisablePinBit | softTxDisableBit)) != 0});
    diagnostics.dataNotReady = (status & dataNotReadyBit) != 0;
    return diagnostics;
}

// Four flags from the top bit of a nibble down: high alarm, low alarm, high warning, low warning.
Flags nibbleFlags(std::uint8_t nibble) {
    return {.highAlarm = (nibble & 8) != 0,
            .lowAlarm = (nibble & 4) != 0,
            .highWarning = (nibble & 2) != 0,
            .lowWarning = (nibble & 1) != 0};
}

// page03: upper page 03h as read at 128 on; empty for flat memory.
Diagnostics decodeQsfpDiagnostics(std::span<const std::uint8_t> lower, std::span<const std::uint8_t> page03) {
    Diagnostics diagnostics;
    for (const QsfpMeasurement& measurement : qsfpMeasurements) {
        const bool isSigned = measurement.quantity == Quantity::temperature;
        const auto toValue = [&](double raw) { return raw / countsPerUnit(measurement.quantity); };
        // Stays empty for flat memory, which has no page 03h. Values and flags are still decoded,
        // as they come from the lower page.
        std::optional<Levels> thresholds;
        if (!page03.empty()) thresholds = levels(page03, measurement.thresholds - upperPageStart, isSigned, toValue);
        const std::size_t lanes = measurement.perLane ? qsfpLanes : 1;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            // Lanes count from 0 here and from 1 in the result: RX power of lane 3 has index 2 and
            // is read at 34 + 4 = 38.
            const std::size_t at = measurement.value + 2 * lane;
            Reading reading;
            reading.quantity = measurement.quantity;
            reading.lane = measurement.perLane ? static_cast<int>(lane) + 1 : 0;
            reading.value = toValue(isSigned ? signedWord(lower, at) : word(lower, at));
            reading.thresholds = thresholds;
            // Even indexes take the top nibble and odd ones the bottom. A module-wide quantity
            // runs only index 0, so it gets bits 7-4 of its own byte.
            const std::uint8_t flagByte = lower[measurement.flags + lane / 2];
            reading.flags = nibbleFlags(lane % 2 == 0 ? flagByte >> 4 : flagByte & 0x0F);
            // Added grouped by quantity. The sort below regroups them by lane, and being stable it
            // keeps bias, TX power and RX power in that order within a lane.
            diagnostics.readings.push_back(reading);
        }
    }
    // Module-wide readings first, then lanes in order, as the SFP lists them.
    std::stable_sort(diagnostics.readings.begin(), diagnostics.readings.end(),
                     [](const Reading& a, const Reading& b) { return a.lane < b.lane; });
    for (std::size_t lane = 0; lane < qsfpLanes; ++lane)
        diagnostics.lanes.push_back({.lane = static_cast<int>(lane) + 1,
                                     .txFault = (lower[qsfpTxFault] >> lane & 1) != 0,
                                     .rxLos = (lower[qsfpRxLos] >> lane & 1) != 0,
                                     .txDisabled = (lower[qsfpTxDisable] >> lane & 1) != 0});
    diagnostics.dataNotReady = (lower[qsfpStatus] & dataNotReadyBit) != 0;
    return diagnostics;
}

// Starts from an empty description, so nothing decoded before the refusal reaches the caller.
ModuleDescription refused(Condition condition, std::string problem) {
    ModuleDescription description;
    description.condition = condition;
    description.problem = std::move(problem);
    return description;
}

std::string shortBy(const char* what, std::size_t got, std::size_t needed) {
    return std::string(what) + ": " + std::to_string(got) + " bytes read, " + std::to_string(needed) + " needed";
}

// Must run last, once condition and problem have their other contents, since it adds to both.
void checkChecksums(ModuleDescription& description) {
    for (const Checksum& sum : description.checksums)
        if (!sum.matches()) {
            // Only a plain success is downgraded. The decoded values stay in place, so a caller
            // still gets them along with the mismatch.
            if (description.condition == Condition::decoded) description.condition = Condition::badChecksum;
            // An earlier problem, such as the QSFP's differing identifiers or the first failed
            // sum, stays in front.
            if (!description.problem.empty()) description.problem += "; ";
            description.problem += "checksum " + sum.name + " does not match: stored " + hexByte(sum.stored) +
                                   ", computed " + hexByte(sum.computed);
        }
}

ModuleDescription decodeSfp(const ModuleMemory& memory) {
    const std::span<const std::uint8_t> a0 = memory.identification;
    // Must precede the indexing below; the byte at 95, where CC_EXT is stored, is the highest one
    // used.
    if (a0.size() < sfpMap.needed) return refused(Condition::truncated, shortBy("A0h", a0.size(), sfpMap.needed));
    ModuleDescription description;
    description.condition = Condition::decoded;
    description.family = Family::sfp;
    Identification& id = description.identification;
    id.identifier = lookUp(identifierNames, a0[0]);
    decodeSfpIdentification(a0, id);
    description.checksums = {checksum(a0, sfpBaseChecksum), checksum(a0, sfpExtendedChecksum)};
    // A2h is asked for only when A0h announces it. A module without diagnostics is complete with
    // an empty memory.diagnostics, and its description then has no diagnostics.
    if (id.diagnosticsImplemented) {
        const std::span<const std::uint8_t> a2 = memory.diagnostics;
        // A short A2h refuses the whole module, including the identification already decoded from
        // A0h.
        if (a2.size() < sfpDiagnosticsNeeded)
            return refused(Condition::truncated, shortBy("A2h", a2.size(), sfpDiagnosticsNeeded));
        description.checksums.push_back(checksum(a2, sfpDiagnosticsChecksum));
        description.diagnostics = decodeSfpDiagnostics(a2, id.externallyCalibrated);
    }
    checkChecksums(description);
    return description;
}

ModuleDescription decodeQsfp(const ModuleMemory& memory) {
    const std::span<const std::uint8_t> bytes = memory.identification;
    if (bytes.size() < qsfpIdentificationNeeded)
        return refused(Condition::truncated,
                       shortBy("lower page and upper page 00h", bytes.size(), qsfpIdentificationNeeded));
    // Read only after the size check. It decides whether page 03h is required at all.
    const bool flat = (bytes[qsfpStatus] & flatMemoryBit) != 0;
    if (!flat && memory.diagnostics.size() < qsfpDiagnosticsNeeded)
        return refused(Condition::truncated,
                       shortBy("upper page 03h", memory.diagnostics.size(), qsfpDiagnosticsNeeded));
    ModuleDescription description;
    description.condition = Condition::decoded;
    description.family = Family::qsfp;
    Identification& id = description.identification;
    id.identifier = lookUp(identifierNames, bytes[qsfpMap.identifier]);
    decodeQsfpIdentification(bytes, id);
    description.checksums = {checksum(bytes, qsfpBaseChecksum), checksum(bytes, qsfpExtendedChecksum)};
    description.diagnostics =
        decodeQsfpDiagnostics(bytes.first(pageSize), flat ? std::span<const std::uint8_t>{} : memory.diagnostics);
    // The family was chosen by byte 0, but the identifier reported is the one at 128. A difference
    // is only noted in problem; the condition stays decoded unless a checksum fails too.
    if (bytes[0] != bytes[qsfpMap.identifier])
        description.problem = "the lower page names identifier " + hexByte(bytes[0]) + ", upper page 00h " +
                              hexByte(bytes[qsfpMap.identifier]);
    checkChecksums(description);
    return description;
}

// The device offset is a single byte, so from plus the size of into may not exceed 256. The last
// piece may be shorter than a page, and an empty span reads nothing.
void readInPieces(ModuleBus& bus, std::uint8_t device, std::size_t from, std::span<std::uint8_t> into) {
    // A read takes at most 255 bytes: a page at a time.
    for (std::size_t done = 0; done < into.size(); done += pageSize)
        bus.read(device, static_cast<std::uint8_t>(from + done),
                 into.subspan(done, std::min(pageSize, into.size() - done)));
}

}  // namespace

bool isQsfp(std::uint8_t identifier) {
    // Used by both decode() and readModuleMemory(), so a newly added identifier is fetched and
    // decoded alike.
    return std::find(std::begin(qsfpIdentifiers), std::end(qsfpIdentifiers), identifier) != std::end(qsfpIdentifiers);
}

bool isAbsent(std::span<const std::uint8_t> bytes) {
    // all_of is true for an empty range, so the first test is what keeps "nothing read" from
    // passing as an absent module.
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

// The entries must follow the numeric order of Quantity, because infoOf indexes by the
// enumerator's value.
const std::array<QuantityInfo, 5> quantities{{
    {Quantity::temperature, "temperature", "temperature", "°C", "celsius", 1},
    {Quantity::supply, "supply", "supply", "V", "volts", 1},
    {Quantity::bias, "bias", "TX bias", "mA", "amperes", 1000},
    {Quantity::txPower, "tx_power", "TX power", "mW", "watts", 1000},
    {Quantity::rxPower, "rx_power", "RX power", "mW", "watts", 1000},
}};

const QuantityInfo& infoOf(Quantity quantity) { return quantities[static_cast<std::size_t>(quantity)]; }

std::optional<double> dBm(double milliwatts) {
    // Written as a negation so that a NaN, which an external calibration can produce, is turned
    // away together with zero and negative power. 1 mW is 0 dBm.
    if (!(milliwatts > 0)) return std::nullopt;
    return 10 * std::log10(milliwatts);
}

const char* conditionName(Condition condition) {
    // Without a default, compilers can warn when a new Condition lacks a name here.
    switch (condition) {
        case Condition::decoded:
            return "decoded";
        case Condition::badChecksum:
            return "bad-checksum";
        case Condition::absent:
            return "absent";
        case Condition::unknownIdentifier:
            return "unknown-identifier";
        case Condition::truncated:
            return "truncated";
    }
    return "?";
}

ModuleDescription decode(const ModuleMemory& memory) {
    const std::vector<std::uint8_t>& bytes = memory.identification;
    if (bytes.empty()) return refused(Condition::truncated, "nothing was read");
    // Tested before the identifier, since an 0xFF in byte 0 would otherwise be reported as an
    // unknown identifier.
    if (isAbsent(bytes)) return refused(Condition::absent, "no module: every byte at 0xa0 reads 0xff");
    const std::uint8_t identifier = bytes[0];
    if (identifier == sfpIdentifier) return decodeSfp(memory);
    if (isQsfp(identifier)) return decodeQsfp(memory);
    // For 0x18 the message reads "identifier 0x18 (QSFP-DD) is not an SFP or QSFP; CMIS modules
    // are not decoded".
    const Code code = lookUp(identifierNames, identifier);
    ModuleDescription description =
        refused(Condition::unknownIdentifier,
                "identifier " + hexByte(identifier) + (code.name.empty() ? "" : " (" + code.name + ")") +
                    " is not an SFP or QSFP" +
                    (identifier == 0x18 || identifier == 0x19 ? "; CMIS modules are not decoded" : ""));
    // refused() returns a blank identification, so the code is put back for the caller to show.
    description.identification.identifier = code;
    return description;
}

ModuleMemory readModuleMemory(ModuleBus& bus) {
    ModuleMemory memory;
    // One page is enough to choose the family. It also covers the A0h bytes that decodeSfp needs,
    // and is the whole lower page of a QSFP.
    memory.identification.resize(pageSize);
    bus.read(identificationDevice, 0, memory.identification);
    const std::uint8_t identifier = memory.identification[0];
    if (identifier == sfpIdentifier) {
        // The same bit makes decodeSfp ask for A2h, so what is skipped here is not missed there.
        if ((memory.identification[sfpMap.diagnosticType] & diagnosticsImplementedBit) == 0) return memory;
        memory.diagnostics.resize(pageSize);  // 128-255 is the user's EEPROM
        bus.read(diagnosticsDevice, 0, memory.diagnostics);
        return memory;
    }
    // An absent or unknown module ends here with its first page, from which decode() forms its
    // refusal.
    if (!isQsfp(identifier)) return memory;
    // resize keeps the lower page already read and adds room for upper page 00h behind it.
    memory.identification.resize(2 * pageSize);
    // Another page may still be selected from earlier use, so page 00h is chosen explicitly before
    // the upper half is read.
    bus.write(identificationDevice, pageSelectOffset, 0x00);
    bus.read(identificationDevice, upperPageStart, std::span(memory.identification).subspan(pageSize));
    // Flat memory has no thresholds page; leaving diagnostics empty is what decodeQsfp expects in
    // that case.
    if ((memory.identification[qsfpStatus] & flatMemoryBit) != 0) return memory;
    memory.diagnostics.resize(pageSize);
    bus.write(identificationDevice, pageSelectOffset, thresholdsPage);
    bus.read(identificationDevice, upperPageStart, memory.diagnostics);
    // Puts page 00h back, so that a later reader of the upper half finds the identification.
    bus.write(identificationDevice, pageSelectOffset, 0x00);
    return memory;
}

std::vector<std::uint8_t> readQsfpPage(ModuleBus& bus, std::uint8_t page) {
    std::vector<std::uint8_t> bytes(2 * pageSize);
    // The identifier is not checked and the write goes out to whatever answers, so the caller must
    // already know that the module is a QSFP.
    bus.write(identificationDevice, pageSelectOffset, page);
    // The result is the lower page followed by the chosen page, so its indexes are the module's
    // own offsets 0 to 255.
    readInPieces(bus, identificationDevice, 0, bytes);
    // Page 0 is already the one to leave selected, so it needs no second write.
    if (page != 0) bus.write(identificationDevice, pageSelectOffset, 0x00);
    return bytes;
}

}  // namespace modulemap

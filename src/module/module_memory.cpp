/*
 * Reads the management memory of SFP, QSFP and CMIS modules over a ModuleBus and decodes it, by
 * tables of offsets and code names, into a ModuleDescription. The two halves meet in ModuleMemory,
 * which comes from readModuleMemory or, for a stored image, from memoryOfImage; decode() picks the
 * family by byte 0. A family's decoder checks the sizes first, as the helpers below it index
 * without checks, then fills identification, checksums and readings. It ends with checkChecksums
 * and judgeReadings, which replace no condition but "decoded". Upper pages share addresses 128 to
 * 255, so the page selected last decides what a read there gives, and a finished QSFP or CMIS read
 * has asked for page 00h last.
 */
#include "module_memory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

namespace modulemap {
namespace {

// Identifiers (byte 0 of A0h; bytes 0 and 128 on a QSFP).
constexpr std::uint8_t sfpIdentifier = 0x03;
constexpr std::uint8_t qsfpIdentifiers[] = {0x0C, 0x0D, 0x11};

// A table row for lookUp(), which scans from the start, so rows need no order.
struct CodeName {
    std::uint8_t code;
    const char* name;
};

// Having a name does not make a module decodable: GBIC is listed here, yet decode() refuses it and
// uses the name in its message.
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
    {0x1E, "QSFP112"},
};

// Connectors, the same codes on SFP (byte 2) and QSFP (byte 130).
constexpr CodeName connectorNames[] = {
    {0x00, "unknown or unspecified"},
    {0x01, "SC"},
    {0x02, "FC style 1 copper"},
    {0x03, "FC style 2 copper"},
    {0x04, "BNC/TNC"},
    {0x05, "FC coax"},
    {0x06, "fibre jack"},
    {0x07, "LC"},
    {0x08, "MT-RJ"},
    {0x09, "MU"},
    {0x0A, "SG"},
    {0x0B, "optical pigtail"},
    {0x0C, "MPO 1x12"},
    {0x0D, "MPO 2x16"},
    {0x20, "HSSDC II"},
    {0x21, "copper pigtail"},
    {0x22, "RJ45"},
    {0x23, "no separable connector"},
    {0x24, "MXC 2x16"},
    {0x25, "CS optical"},
    {0x26, "SN (mini CS)"},
    {0x27, "MPO 2x12"},
    {0x28, "MPO 1x16"},
};
// These two connectors mark an SFP as copper even where no cable or BASE-T bit is set, and byte 18
// then counts metres.
constexpr std::uint8_t copperPigtail = 0x21;
constexpr std::uint8_t rj45 = 0x22;

// SFP byte 11.
constexpr CodeName sfpEncodingNames[] = {
    {0, "unspecified"},     {1, "8B/10B"},  {2, "4B/5B"},     {3, "NRZ"},  {4, "Manchester"},
    {5, "SONET scrambled"}, {6, "64B/66B"}, {7, "256B/257B"}, {8, "PAM4"},
};
// QSFP byte 139: codes 4 to 6 differ from the SFP's.
constexpr CodeName qsfpEncodingNames[] = {
    {0, "unspecified"}, {1, "8B/10B"},     {2, "4B/5B"},     {3, "NRZ"},  {4, "SONET scrambled"},
    {5, "64B/66B"},     {6, "Manchester"}, {7, "256B/257B"}, {8, "PAM4"},
};

// SFP byte 36 and QSFP byte 192.
constexpr CodeName extendedComplianceNames[] = {
    {0x00, "unspecified"},
    {0x01, "100G AOC or 25GAUI C2M AOC (BER 5e-5)"},
    {0x02, "100GBASE-SR4 or 25GBASE-SR"},
    {0x03, "100GBASE-LR4 or 25GBASE-LR"},
    {0x04, "100GBASE-ER4 or 25GBASE-ER"},
    {0x05, "100GBASE-SR10"},
    {0x06, "100G CWDM4"},
    {0x07, "100G PSM4 parallel SMF"},
    {0x08, "100G ACC or 25GAUI C2M ACC (BER 5e-5)"},
    {0x0B, "100GBASE-CR4 or 25GBASE-CR CA-L"},
    {0x0C, "25GBASE-CR CA-S"},
    {0x0D, "25GBASE-CR CA-N"},
    {0x10, "40GBASE-ER4"},
    {0x11, "4 x 10GBASE-SR"},
    {0x12, "40G PSM4 parallel SMF"},
    {0x16, "10GBASE-T with SFI"},
    {0x17, "100G CLR4"},
    {0x18, "100G AOC or 25GAUI C2M AOC (BER 1e-12)"},
    {0x19, "100G ACC or 25GAUI C2M ACC (BER 1e-12)"},
    {0x1C, "10GBASE-T short reach"},
    {0x1D, "5GBASE-T"},
    {0x1E, "2.5GBASE-T"},
    {0x1F, "40G SWDM4"},
    {0x20, "100G SWDM4"},
    {0x21, "100G PAM4 BiDi"},
};
// The extended codes of active cables, optical (AOC) or copper (ACC).
constexpr std::uint8_t activeCableCodes[] = {0x01, 0x08, 0x18, 0x19};

// QSFP byte 147, bits 7-4; from 10 on a copper cable.
constexpr CodeName deviceTechnologyNames[] = {
    {0, "850 nm VCSEL"},
    {1, "1310 nm VCSEL"},
    {2, "1550 nm VCSEL"},
    {3, "1310 nm FP"},
    {4, "1310 nm DFB"},
    {5, "1550 nm DFB"},
    {6, "1310 nm EML"},
    {7, "1550 nm EML"},
    {8, "other"},
    {9, "1490 nm DFB"},
    {10, "copper cable unequalised"},
    {11, "copper cable passive equalised"},
    {12, "copper cable near and far end limiting active equalisers"},
    {13, "copper cable far end limiting active equalisers"},
    {14, "copper cable near end limiting active equalisers"},
    {15, "copper cable linear active equalisers"},
};
// Both limits rely on the order of the table above: 10 and 11 are passive copper, 12 to 15 active
// copper, and everything below 10 is not copper.
constexpr std::uint8_t firstCopperTechnology = 10;
constexpr std::uint8_t firstActiveCopperTechnology = 12;

// SFP compliance codes that have names: byte, bit, name. Every other bit of
// bytes 3 to 10 that is set is listed as "byte N bit B".
struct ComplianceBit {
    // The offset counts from the start of the identification memory, not from the first compliance
    // byte; bit 0 is the lowest.
    std::size_t byte;
    int bit;
    const char* name;
};
// The two bits of byte 8 also decide id.cable, so a cable shows up both there and in the
// compliance list.
constexpr ComplianceBit sfpComplianceNames[] = {
    {3, 7, "10GBASE-ER"},   {3, 6, "10GBASE-LRM"},   {3, 5, "10GBASE-LR"},  {3, 4, "10GBASE-SR"},
    {6, 7, "BASE-PX"},      {6, 6, "BASE-BX10"},     {6, 5, "100BASE-FX"},  {6, 4, "100BASE-LX/LX10"},
    {6, 3, "1000BASE-T"},   {6, 2, "1000BASE-CX"},   {6, 1, "1000BASE-LX"}, {6, 0, "1000BASE-SX"},
    {8, 3, "active cable"}, {8, 2, "passive cable"},
};
// QSFP: bytes 131 and 134.
constexpr ComplianceBit qsfpComplianceNames[] = {
    {131, 7, "extended (byte 192)"}, {131, 6, "10GBASE-LRM"},
    {131, 5, "10GBASE-LR"},          {131, 4, "10GBASE-SR"},
    {131, 3, "40GBASE-CR4"},         {131, 2, "40GBASE-SR4"},
    {131, 1, "40GBASE-LR4"},         {131, 0, "40G active cable (XLPPI)"},
    {134, 3, "1000BASE-T"},          {134, 2, "1000BASE-CX"},
    {134, 1, "1000BASE-LX"},         {134, 0, "1000BASE-SX"},
};
// SFP byte 8: the cable technology, which decides how bytes 18 and 60-61 read.
constexpr std::size_t sfpCableTechnology = 8;
constexpr std::uint8_t activeCableBit = 1 << 3, passiveCableBit = 1 << 2;
// The bits of this byte have the same positions as the two cable bits of byte 8 but another
// meaning; each mask belongs to its own byte.
constexpr std::size_t sfpGigabitCompliance = 6;
constexpr std::uint8_t baseTBit = 1 << 3, baseCxBit = 1 << 2;
// SFP byte 60, a cable's compliance bits: passive, then active.
constexpr const char* passiveCableCompliance[] = {"SFF-8431 appendix E", "FC-PI-4 limiting"};
// The index is the bit number in byte 60. An active cable with 0x05 there gets "SFF-8431 appendix
// E" and "SFF-8431 limiting".
constexpr const char* activeCableCompliance[] = {"SFF-8431 appendix E", "FC-PI-4 limiting", "SFF-8431 limiting",
                                                 "FC-PI-4 limiting"};

// A text field: offset and size.
struct TextField {
    std::size_t offset;
    std::size_t size;
};

// Where one map keeps its identification; the QSFP's at upper page 00h.
struct IdentificationMap {
    // Offsets index ModuleMemory::identification directly. It holds the lower page and then upper
    // page 00h, so a page offset of 128 or more needs no conversion.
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

// Lengths: byte, medium, units per count. SFP byte 18 is a cable's length in
// metres on a cable or copper module; QSFP byte 146 likewise.
struct LengthField {
    // The length is the byte times the unit: an SFP's byte 15 at 25 gives 2500 m. A byte of 0 is
    // not listed at all.
    std::size_t byte;
    const char* medium;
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
constexpr LengthField qsfpLengths[] = {
    {142, "single-mode fibre", 1, "km"}, {143, "OM3 (50 um)", 2, "m"}, {144, "OM2 (50 um)", 1, "m"},
    {145, "OM1 (62.5 um)", 1, "m"},      {146, "OM4 (50 um)", 2, "m"},
};
// The cable length bytes are also in the tables above as OM4. addLengths() swaps medium and unit
// for these two when the module is a cable or copper.
constexpr std::size_t sfpCableLength = 18;
constexpr std::size_t qsfpCableLength = 146;
constexpr std::size_t sfpExtendedCompliance = 36;
// Read only when the rate byte is at its top value, see decodeRate().
constexpr std::size_t sfpHighRate = 66;    // units of 250 MBd when byte 12 is 0xFF
constexpr std::size_t qsfpHighRate = 222;  // units of 250 MBd when byte 140 is 0xFF
constexpr std::size_t qsfpExtendedCompliance = 192;
constexpr std::size_t qsfpDeviceTechnology = 147;
constexpr std::size_t qsfpWavelengthTolerance = 188;  // units of 0.005 nm
constexpr std::size_t qsfpMaxCaseTemperature = 190;   // degrees Celsius; 0: the standard 70
constexpr std::uint8_t standardMaxCaseCelsius = 70;
// The same four bytes hold wavelength and tolerance on a module that is not copper, so the device
// technology must be known before they are read.
constexpr std::size_t qsfpAttenuation = 186;  // copper cable: dB at these frequencies
// Entry i belongs to byte 186 + i, so 12.9 GHz is byte 189.
constexpr double attenuationGigahertz[] = {2.5, 5.0, 7.0, 12.9};
// QSFP byte 220.
constexpr std::uint8_t qsfpRxPowerAverageBit = 1 << 3;
constexpr std::uint8_t qsfpTxPowerMeasuredBit = 1 << 2;

// Checksums: name, first and last byte summed, where the sum is stored.
struct ChecksumField {
    // The last byte is part of the sum; the stored byte lies just after it and is not.
    const char* name;
    std::size_t first, last, stored;
};
// Byte 63, which holds the first sum, is covered by neither: the second starts at 64.
constexpr ChecksumField sfpBaseChecksum{"CC_BASE", 0, 62, 63};
constexpr ChecksumField sfpExtendedChecksum{"CC_EXT", 64, 94, 95};
constexpr ChecksumField sfpDiagnosticsChecksum{"CC_DMI", 0, 94, 95};  // of A2h
constexpr ChecksumField qsfpBaseChecksum{"CC_BASE", 128, 190, 191};
constexpr ChecksumField qsfpExtendedChecksum{"CC_EXT", 192, 222, 223};

// SFP byte 92, the diagnostic monitoring type.
constexpr std::uint8_t diagnosticsImplementedBit = 1 << 6;
constexpr std::uint8_t internallyCalibratedBit = 1 << 5;
constexpr std::uint8_t externallyCalibratedBit = 1 << 4;
constexpr std::uint8_t rxPowerAverageBit = 1 << 3;

// Counts per unit of each measurement: one count is 1/256 °C (signed),
// 100 µV, 2 µA or 0.1 µW. Values are counts divided by these, which gives
// 0.6022 mW for 6022 counts where a product would give 0.6022000000000001.
double countsPerUnit(Quantity quantity) {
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
    // Not reached for the five quantities above; it leaves a value as it is rather than dividing
    // by 0.
    return 1;
}

// SFP, A2h: each measurement's value and thresholds (high alarm, low alarm,
// high warning, low warning, 2 bytes each), its bit in the alarm and warning
// flag words (bytes 112-113 and 116-117, bit 15 the top bit of 112), and its
// external calibration: slope (unsigned 8.8) and offset (signed) at
// `calibration` and `calibration` + 2. RX power has a polynomial instead.
struct SfpMeasurement {
    // Offsets are within A2h. The row drives the whole decoding of a quantity in
    // decodeSfpDiagnostics.
    Quantity quantity;
    std::size_t value;
    std::size_t thresholds;
    int highFlagBit;  // its low flag is the next bit down
    std::size_t calibration;
};
// Temperature, for example, has its value at 96, thresholds at 0 to 7, flags in bits 15 and 14,
// its slope at 84 and its offset at 86. The 0 in the RX power row is not an address:
// Calibration::counts() goes to the polynomial first.
constexpr SfpMeasurement sfpMeasurements[] = {
    {Quantity::temperature, 96, 0, 15, 84}, {Quantity::supply, 98, 8, 13, 88},  {Quantity::bias, 100, 16, 11, 76},
    {Quantity::txPower, 102, 24, 9, 80},    {Quantity::rxPower, 104, 32, 7, 0},
};
// Five singles of 4 bytes fill 56 to 75, the highest power first.
constexpr std::size_t sfpRxPowerCoefficients = 56;  // Rx_PWR(4) down to Rx_PWR(0), IEEE 754 singles
constexpr std::size_t sfpStatus = 110;
constexpr std::size_t sfpAlarmFlags = 112;
constexpr std::size_t sfpWarningFlags = 116;
// The last bytes that decoding reads are the warning flags at 116 and 117.
constexpr std::size_t sfpDiagnosticsNeeded = 118;
// Byte 110.
constexpr std::uint8_t txDisablePinBit = 1 << 7;
// Either this bit or the pin's makes the lane count as disabled.
constexpr std::uint8_t softTxDisableBit = 1 << 6;
constexpr std::uint8_t txFaultBit = 1 << 2;
constexpr std::uint8_t rxLosBit = 1 << 1;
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
    // One row covers all lanes of a quantity; the lane number moves the value and flag offsets but
    // not the thresholds, which all lanes share.
    Quantity quantity;
    bool perLane;
    std::size_t value;
    std::size_t thresholds;
    std::size_t flags;
};
// The bias of lane 3 is at 42 + 4 = 46, and its flags are in the top nibble of byte 11 + 1 = 12.
constexpr QsfpMeasurement qsfpMeasurements[] = {
    {Quantity::temperature, false, 22, 128, 6}, {Quantity::supply, false, 26, 144, 7},
    {Quantity::bias, true, 42, 184, 11},        {Quantity::txPower, true, 50, 192, 13},
    {Quantity::rxPower, true, 34, 176, 9},
};
constexpr std::size_t qsfpIdentificationNeeded = 256;
constexpr std::size_t qsfpDiagnosticsNeeded = 128;  // upper page 03h
// Offsets on an upper page count from here. Spans that hold such a page alone start at 0, so this
// must be subtracted first.
constexpr std::size_t upperPageStart = 128;

// Multi-byte numbers are big-endian.
std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Bytes 0x19 0x80 give 0x1980, or 6528, which as a temperature is 25.5 °C. Neither byte is
    // checked against the span's size; the decoders compare sizes before they get here.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::int16_t signedWord(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Reads the same 16 bits as two's complement: 0xFF00 is -256 counts, a temperature of -1 °C.
    return static_cast<std::int16_t>(word(bytes, at));
}

float single(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The casts matter: a byte of 0x80 or more shifted by 24 as an int would run into the sign
    // bit. 0x3F800000 comes out as 1.0.
    const auto bits = static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
                      static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    return std::bit_cast<float>(bits);
}

// Used for the problem texts, where codes read best as the two digits that data sheets use.
std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

Code lookUp(std::span<const CodeName> table, std::uint8_t code) {
    for (const CodeName& entry : table)
        if (entry.code == code) return {code, entry.name};
    // An unlisted code is kept with an empty name. Callers test that emptiness, and the documents
    // turn it into null.
    return {code, ""};
}

// ASCII padded with spaces; anything unprintable shows as '?'.
std::string text(std::span<const std::uint8_t> bytes, TextField field) {
    std::string value;
    for (std::size_t i = 0; i < field.size; ++i) {
        const std::uint8_t byte = bytes[field.offset + i];
        // The replacement keeps the result plain ASCII, so that writing it as JSON cannot fail on
        // invalid UTF-8. A field of 16 zero bytes becomes 16 question marks, not an empty text.
        // Spaces are removed at the end alone.
        value += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

std::uint8_t sumOf(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t last) {
    // The end iterator is one past the last byte, so that byte counts too. Only the low 8 bits of
    // the total are kept: 0x1234 becomes 0x34.
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(last) + 1, 0u));
}

// Takes offsets within the given span, which must start at offset 0 of the map; pageChecksum()
// does the same for a single upper page.
Checksum checksum(std::span<const std::uint8_t> bytes, const ChecksumField& field) {
    return {field.name, bytes[field.stored], sumOf(bytes, field.first, field.last)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYMMDD" of the 21st century, checked for a day that its month has: 260231 is no date.
std::optional<std::string> dateOf(const std::string& code) {
    // text() strips trailing spaces, so a blank or short date field can arrive with fewer than six
    // characters, and the length must be tested before the digits.
    if (code.size() < 6 || !std::all_of(code.begin(), code.begin() + 6, isDigit)) return std::nullopt;
    const int year = 2000 + (code[0] - '0') * 10 + (code[1] - '0');
    const int month = (code[2] - '0') * 10 + (code[3] - '0');
    const int day = (code[4] - '0') * 10 + (code[5] - '0');
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // With the leap day, 240229 gives 2024-02-29, while 250229 is refused.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    return "20" + code.substr(0, 2) + "-" + code.substr(2, 2) + "-" + code.substr(4, 2);
}

// Fills the fields that all three maps place. Encoding, rate, compliance and wavelength are left
// to the family's own function, because cmisMap has 0 for them and byte 0 would be taken for their
// value.
void decodeCommon(std::span<const std::uint8_t> bytes, const IdentificationMap& map, Identification& id) {
    id.extendedIdentifier = bytes[map.extendedIdentifier];
    id.connector = lookUp(connectorNames, bytes[map.connector]);
    id.vendorName = text(bytes, map.vendorName);
    // Three pairs of digits, two colons and the NUL take 9 characters.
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
    // "260115A1" splits into the date 2026-01-15 and the lot "A1". When the lot is blank, the text
    // has been trimmed to six characters and the lot is empty.
    id.lot = date.size() > 6 ? date.substr(6) : "";
    id.diagnosticType = bytes[map.diagnosticType];
}

// The compliance bits that are set in bytes [first, first + count), named
// from the table or as "byte N bit B".
std::vector<std::string> complianceBits(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t count,
                                        std::span<const ComplianceBit> names) {
    // Bytes go upwards and bits downwards, which fixes the order of the list.
    std::vector<std::string> found;
    for (std::size_t byte = first; byte < first + count; ++byte)
        for (int bit = 7; bit >= 0; --bit) {
            if ((bytes[byte] >> bit & 1) == 0) continue;
            const auto named = std::find_if(names.begin(), names.end(), [&](const ComplianceBit& entry) {
                return entry.byte == byte && entry.bit == bit;
            });
            // Unnamed bits are reported, not dropped: on an SFP, 0x10 in byte 3 gives "10GBASE-SR"
            // and 0x01 in byte 4 gives "byte 4 bit 0".
            found.push_back(named != names.end() ? std::string(named->name)
                                                 : "byte " + std::to_string(byte) + " bit " + std::to_string(bit));
        }
    return found;
}

// The nominal rate: `rate` × 100 MBd, or at 0xFF `high` × 250 MBd.
void decodeRate(std::uint8_t rate, std::uint8_t high, Identification& id) {
    // Kept apart from the rate itself, which stays unset if the second byte is 0.
    id.rateAboveByte = rate == 0xFF;
    if (rate == 0xFF) {
        // A rate of 103 means 10300 MBd; 0xFF with 103 in the second byte means 25750 MBd. 0 in
        // the byte that counts leaves the rate absent rather than 0.
        if (high != 0) id.nominalRateMegabaud = high * 250.0;
    } else if (rate != 0) {
        id.nominalRateMegabaud = rate * 100.0;
    }
}

// A null cableMedium means that the module is neither cable nor copper, and the cable byte keeps
// its meaning from the table.
void addLengths(std::span<const std::uint8_t> bytes, std::span<const LengthField> fields, std::size_t cableByte,
                const char* cableMedium, Identification& id) {
    for (const LengthField& field : fields) {
        if (bytes[field.byte] == 0) continue;
        // On a cable, an SFP's byte 18 at 3 is 3 m; on an optical module the same byte is 30 m of
        // OM4.
        if (cableMedium != nullptr && field.byte == cableByte)
            id.lengths.push_back({cableMedium, bytes[field.byte] * 1.0, "m"});
        else
            id.lengths.push_back({field.medium, bytes[field.byte] * field.unit, field.unitName});
    }
}

void decodeSfpIdentification(std::span<const std::uint8_t> a0, Identification& id) {
    // Must come first, as the diagnostic bits below are taken from the type byte that it stores.
    decodeCommon(a0, sfpMap, id);
    id.encoding = lookUp(sfpEncodingNames, a0[sfpMap.encoding]);
    decodeRate(a0[sfpMap.nominalRate], a0[sfpHighRate], id);
    // Byte 8 tells a cable; a BASE-T or CX module, or a copper connector,
    // gives byte 18 in metres of copper too (a 1000BASE-T's 100 m was once
    // "OM4 1000 m"), but bytes 60-61 stay its wavelength, as stored.
    const std::uint8_t cableBits = a0[sfpCableTechnology];
    // Active wins if both cable bits are set, and the rest of the function follows that choice.
    if ((cableBits & activeCableBit) != 0)
        id.cable = "active";
    else if ((cableBits & passiveCableBit) != 0)
        id.cable = "passive";
    // Finds copper modules that are not cables by byte 8. It affects the medium of byte 18 and
    // nothing else.
    const bool copper = (a0[sfpGigabitCompliance] & (baseTBit | baseCxBit)) != 0 ||
                        a0[sfpMap.connector] == copperPigtail || a0[sfpMap.connector] == rj45;
    // Comparing an empty optional with "active" is simply false, so a module without cable bits
    // falls through to the copper test.
    const char* cableMedium = id.cable == "active" ? "active cable"
                              : id.cable           ? "copper cable"
                              : copper             ? "copper"
                                                   : nullptr;
    addLengths(a0, sfpLengths, sfpCableLength, cableMedium, id);
    id.compliance = complianceBits(a0, sfpMap.compliance.offset, sfpMap.compliance.size, sfpComplianceNames);
    id.extendedCompliance = lookUp(extendedComplianceNames, a0[sfpExtendedCompliance]);
    // Bytes 60 and 61 hold one of two things, so either cableCompliance or wavelengthNm is set,
    // not both.
    if (id.cable) {
        id.cableCompliance = word(a0, sfpMap.wavelength);
        const std::span<const char* const> names = *id.cable == "active"
                                                       ? std::span<const char* const>(activeCableCompliance)
                                                       : std::span<const char* const>(passiveCableCompliance);
        // Names exist for the lowest bits of byte 60; other set bits are visible in the stored
        // word alone.
        for (std::size_t bit = 0; bit < names.size(); ++bit)
            if ((a0[sfpMap.wavelength] >> bit & 1) != 0) id.cableComplianceNames.emplace_back(names[bit]);
    } else {
        id.wavelengthNm = word(a0, sfpMap.wavelength);
    }
    id.diagnosticsImplemented = (id.diagnosticType & diagnosticsImplementedBit) != 0;
    id.internallyCalibrated = (id.diagnosticType & internallyCalibratedBit) != 0;
    id.externallyCalibrated = (id.diagnosticType & externallyCalibratedBit) != 0;
    // Left empty without diagnostics, so that the document says null and not "OMA".
    if (id.diagnosticsImplemented) id.rxPowerAverage = (id.diagnosticType & rxPowerAverageBit) != 0;
}

void decodeQsfpIdentification(std::span<const std::uint8_t> memory, Identification& id) {
    decodeCommon(memory, qsfpMap, id);
    id.encoding = lookUp(qsfpEncodingNames, memory[qsfpMap.encoding]);
    decodeRate(memory[qsfpMap.nominalRate], memory[qsfpHighRate], id);
    // The technology is the top nibble; the low one holds other properties and must not reach the
    // lookup.
    const auto technology = static_cast<std::uint8_t>(memory[qsfpDeviceTechnology] >> 4);
    id.deviceTechnology = lookUp(deviceTechnologyNames, technology);
    id.extendedCompliance = lookUp(extendedComplianceNames, memory[qsfpExtendedCompliance]);
    const bool copper = technology >= firstCopperTechnology;
    // Two places can mark an active cable: the extended compliance code, or bit 0 of byte 131, the
    // 40G active cable.
    const bool activeCable = std::find(std::begin(activeCableCodes), std::end(activeCableCodes),
                                       memory[qsfpExtendedCompliance]) != std::end(activeCableCodes) ||
                             (memory[qsfpMap.compliance.offset] & 1) != 0;
    // For copper the technology alone decides, before the compliance codes: technology 11 with
    // extended code 0x08 is still "passive". The codes serve for cables that are not copper.
    if (copper)
        id.cable = technology >= firstActiveCopperTechnology ? "active" : "passive";
    else if (activeCable)
        id.cable = "active";
    // An optical transceiver gets null, and byte 146 is then read as OM4 in steps of 2 m.
    const char* cableMedium = id.cable == "active" ? "active cable" : copper ? "copper cable" : nullptr;
    addLengths(memory, qsfpLengths, qsfpCableLength, cableMedium, id);
    id.compliance = complianceBits(memory, qsfpMap.compliance.offset, qsfpMap.compliance.size, qsfpComplianceNames);
    // Bytes 186 to 189 are attenuation on copper and wavelength with tolerance elsewhere, so each
    // branch leaves the other's fields unset.
    if (copper) {
        for (std::size_t i = 0; i < std::size(attenuationGigahertz); ++i)
            id.attenuation.push_back({attenuationGigahertz[i], memory[qsfpAttenuation + i]});
    } else {
        // A stored 17000 gives 850 nm, and a tolerance of 2000 gives 10 nm.
        id.wavelengthNm = word(memory, qsfpMap.wavelength) * 0.05;
        id.wavelengthToleranceNm = word(memory, qsfpWavelengthTolerance) * 0.005;
    }
    const std::uint8_t maxCase = memory[qsfpMaxCaseTemperature];
    // Keeps a stated 70 apart from the default, which is 70 as well.
    id.maxCaseGiven = maxCase != 0;
    id.maxCaseCelsius = id.maxCaseGiven ? maxCase : standardMaxCaseCelsius;
    // Unlike the SFP, no bit is consulted here.
    id.diagnosticsImplemented = true;
    id.rxPowerAverage = (id.diagnosticType & qsfpRxPowerAverageBit) != 0;
    id.txPowerMeasured = (id.diagnosticType & qsfpTxPowerMeasuredBit) != 0;
}

// Reads four consecutive words in the order high alarm, low alarm, high warning, low warning.
// toValue is the caller's own conversion, so that thresholds pass through the same calibration and
// scale as the reading they are compared with.
Levels levels(std::span<const std::uint8_t> bytes, std::size_t at, bool isSigned, const auto& toValue) {
    const auto raw = [&](std::size_t i) -> double {
        return isSigned ? signedWord(bytes, at + 2 * i) : word(bytes, at + 2 * i);
    };
    return {toValue(raw(0)), toValue(raw(1)), toValue(raw(2)), toValue(raw(3))};
}

// An externally calibrated SFP: slope × raw + offset in counts; RX power by
// its polynomial. Internally calibrated modules need neither.
struct Calibration {
    // With external unset the constants in a2 are not touched.
    bool external = false;
    std::span<const std::uint8_t> a2;

    // The result is still in counts; the caller divides by countsPerUnit().
    double counts(const SfpMeasurement& measurement, double raw) const {
        if (!external) return raw;
        if (measurement.quantity == Quantity::rxPower) {
            double sum = 0;
            // Horner's scheme: each round multiplies the sum by raw and adds the next lower
            // coefficient. With Rx_PWR(1) at 1 and the others at 0, a raw 6022 stays 6022.
            for (std::size_t power = 0; power <= 4; ++power)  // Rx_PWR(4) first
                sum = sum * raw + single(a2, sfpRxPowerCoefficients + 4 * power);
            return sum;
        }
        // The slope's high byte is the whole part, so 0x0180 is 1.5. With an offset of 10, a raw
        // 1000 becomes 1510 counts.
        const double slope = word(a2, measurement.calibration) / 256.0;
        const double offset = signedWord(a2, measurement.calibration + 2);
        return slope * raw + offset;
    }
};

// Needs at least sfpDiagnosticsNeeded bytes, which decodeSfp has checked.
Diagnostics decodeSfpDiagnostics(std::span<const std::uint8_t> a2, bool external) {
    const Calibration calibration{external, a2};
    const std::uint16_t alarms = word(a2, sfpAlarmFlags);
    const std::uint16_t warnings = word(a2, sfpWarningFlags);
    Diagnostics diagnostics;
    for (const SfpMeasurement& measurement : sfpMeasurements) {
        const bool isSigned = measurement.quantity == Quantity::temperature;
        // Shared by the value and its four thresholds, so an external calibration applies to all
        // five.
        const auto toValue = [&](double raw) {
            return calibration.counts(measurement, raw) / countsPerUnit(measurement.quantity);
        };
        Reading reading;
        reading.quantity = measurement.quantity;
        // An SFP has one channel: bias and powers belong to lane 1, while 0 marks a quantity of
        // the whole module.
        reading.lane =
            measurement.quantity == Quantity::temperature || measurement.quantity == Quantity::supply ? 0 : 1;
        // Both branches widen to int before the conversion to double, so a negative temperature
        // keeps its sign.
        reading.value = toValue(isSigned ? signedWord(a2, measurement.value) : word(a2, measurement.value));
        reading.thresholds = levels(a2, measurement.thresholds, isSigned, toValue);
        // The same two bit positions serve both flag words: 0x8000 in the alarm word is a high
        // temperature alarm, 0x4000 a low one.
        const int high = measurement.highFlagBit;
        reading.flags = {.highAlarm = (alarms >> high & 1) != 0,
                         .lowAlarm = (alarms >> (high - 1) & 1) != 0,
                         .highWarning = (warnings >> high & 1) != 0,
                         .lowWarning = (warnings >> (high - 1) & 1) != 0};
        diagnostics.readings.push_back(reading);
    }
    const std::uint8_t status = a2[sfpStatus];
    // The empty data path state tells laneJson to leave the CMIS fields out.
    diagnostics.lanes.push_back({.lane = 1,
                                 .txFault = (status & txFaultBit) != 0,
                                 .rxLos = (status & rxLosBit) != 0,
                                 .txDisabled = (status & (txDisablePinBit | softTxDisableBit)) != 0,
                                 .dataPathState = std::nullopt});
    diagnostics.dataNotReady = (status & dataNotReadyBit) != 0;
    return diagnostics;
}

// Four flags from the top bit of a nibble down: high alarm, low alarm, high warning, low warning.
Flags nibbleFlags(std::uint8_t nibble) {
    // 0xA, for example, is a high alarm with a high warning. CMIS counts its flags from the other
    // end, see cmisFlags().
    return {.highAlarm = (nibble & 8) != 0,
            .lowAlarm = (nibble & 4) != 0,
            .highWarning = (nibble & 2) != 0,
            .lowWarning = (nibble & 1) != 0};
}

// page03: upper page 03h as read at 128 on; empty for flat memory.
Diagnostics decodeQsfpDiagnostics(std::span<const std::uint8_t> lower, std::span<const std::uint8_t> page03) {
    // Readings are built one quantity after another and then sorted by lane.
    Diagnostics diagnostics;
    for (const QsfpMeasurement& measurement : qsfpMeasurements) {
        const bool isSigned = measurement.quantity == Quantity::temperature;
        const auto toValue = [&](double raw) { return raw / countsPerUnit(measurement.quantity); };
        std::optional<Levels> thresholds;
        // The table has offsets as on the page, but page03 starts at its byte 128. Without the
        // page the thresholds stay unset, and the readings are still given.
        if (!page03.empty()) thresholds = levels(page03, measurement.thresholds - upperPageStart, isSigned, toValue);
        const std::size_t lanes = measurement.perLane ? qsfpLanes : 1;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const std::size_t at = measurement.value + 2 * lane;
            Reading reading;
            reading.quantity = measurement.quantity;
            reading.lane = measurement.perLane ? static_cast<int>(lane) + 1 : 0;
            reading.value = toValue(isSigned ? signedWord(lower, at) : word(lower, at));
            reading.thresholds = thresholds;
            // Two lanes share a flag byte. A module-wide quantity runs as lane 0 and so takes the
            // top nibble.
            const std::uint8_t flagByte = lower[measurement.flags + lane / 2];
            reading.flags = nibbleFlags(lane % 2 == 0 ? flagByte >> 4 : flagByte & 0x0F);
            diagnostics.readings.push_back(reading);
        }
    }
    // Module-wide readings first, then lanes in order, as the SFP lists them.
    std::stable_sort(diagnostics.readings.begin(), diagnostics.readings.end(),
                     [](const Reading& a, const Reading& b) { return a.lane < b.lane; });
    // Bit 0 is lane 1: 0x04 in byte 3 means that lane 3 has lost its input signal.
    for (std::size_t lane = 0; lane < qsfpLanes; ++lane)
        diagnostics.lanes.push_back({.lane = static_cast<int>(lane) + 1,
                                     .txFault = (lower[qsfpTxFault] >> lane & 1) != 0,
                                     .rxLos = (lower[qsfpRxLos] >> lane & 1) != 0,
                                     .txDisabled = (lower[qsfpTxDisable] >> lane & 1) != 0,
                                     .dataPathState = std::nullopt});
    diagnostics.dataNotReady = (lower[qsfpStatus] & dataNotReadyBit) != 0;
    return diagnostics;
}

// Starts from a fresh description, so a decoder that refuses halfway hands out nothing of what it
// had decoded.
ModuleDescription refused(Condition condition, std::string problem) {
    ModuleDescription description;
    description.condition = condition;
    description.problem = std::move(problem);
    return description;
}

// Gives, for example, "A0h: 64 bytes read, 96 needed".
std::string shortBy(const char* what, std::size_t got, std::size_t needed) {
    return std::string(what) + ": " + std::to_string(got) + " bytes read, " + std::to_string(needed) + " needed";
}

void checkChecksums(ModuleDescription& description) {
    for (const Checksum& sum : description.checksums)
        if (!sum.matches()) {
            // A condition found earlier, such as a page that was not selected, outweighs a wrong
            // sum and stays. The mismatch is still added to the problem text, as is each further
            // one.
            if (description.condition == Condition::decoded) description.condition = Condition::badChecksum;
            if (!description.problem.empty()) description.problem += "; ";
            description.problem += "checksum " + sum.name + " does not match: stored " + hexByte(sum.stored) +
                                   ", computed " + hexByte(sum.computed);
        }
}

// Why no module can have measured `value`, or null: its counts, after any
// calibration, must be finite and fit the 16 bits they were read from.
const char* implausibleValue(Quantity quantity, double value) {
    if (!std::isfinite(value)) return "not finite";
    // Goes back from units to counts, because the 16-bit limits are the same for all quantities
    // there. 200 °C would be 51200 counts, more than a signed word holds, so calibration must have
    // produced it.
    const double counts = value * countsPerUnit(quantity);
    const bool isSigned = quantity == Quantity::temperature;
    // Half a count of slack absorbs rounding. A negative calibration offset can push an unsigned
    // quantity below 0, which the raw word could not express.
    if (!isSigned && counts < -0.5) return "negative";
    if (counts > (isSigned ? 32767.5 : 65535.5) || counts < -32768.5) return "beyond 16 bits";
    return nullptr;
}

void judge(Reading& reading) {
    const char* why = implausibleValue(reading.quantity, reading.value);
    // Thresholds left at 0 calibrate below 0 with a negative offset, so only
    // what no module stores counts against them.
    if (why == nullptr && reading.thresholds) {
        // The first reason found is kept. The value is judged before its thresholds, and equal
        // alarm levels, such as both at 0, pass.
        const Levels& levels = *reading.thresholds;
        for (const double level : {levels.highAlarm, levels.lowAlarm, levels.highWarning, levels.lowWarning})
            if (why == nullptr && !std::isfinite(level)) why = "not finite";
        if (why == nullptr && levels.highAlarm < levels.lowAlarm) why = "thresholds out of order";
    }
    if (why != nullptr) reading.implausible = why;
}

// Marks readings that cannot be true; a module whose checksums match but
// which has such readings is implausible, not decoded.
void judgeReadings(ModuleDescription& description) {
    // A module without diagnostics has nothing to judge and keeps its condition.
    if (!description.diagnostics) return;
    for (Reading& reading : description.diagnostics->readings) {
        judge(reading);
        if (reading.plausible()) continue;
        // Reads like "supply: negative"; the lane is named for quantities that belong to one.
        const std::string what = std::string(infoOf(reading.quantity).title) +
                                 (reading.lane > 0 ? " of lane " + std::to_string(reading.lane) : "") + ": " +
                                 reading.implausible;
        // A bad checksum found before outranks this, which is why the decoders call checkChecksums
        // first.
        if (description.condition == Condition::decoded) description.condition = Condition::implausible;
        description.problem += (description.problem.empty() ? "" : "; ") + what;
    }
}

// Overwrites the condition without looking at it, unlike the two checks above, so it must run
// before them.
void addProblem(ModuleDescription& description, Condition condition, const std::string& problem) {
    description.condition = condition;
    if (!description.problem.empty()) description.problem += "; ";
    description.problem += problem;
}

ModuleDescription decodeSfp(const ModuleMemory& memory) {
    const std::span<const std::uint8_t> a0 = memory.identification;
    // All offsets of sfpMap and the two checksums lie below this size, so nothing after it tests
    // bounds.
    if (a0.size() < sfpMap.needed) return refused(Condition::truncated, shortBy("A0h", a0.size(), sfpMap.needed));
    ModuleDescription description;
    description.condition = Condition::decoded;
    description.family = Family::sfp;
    Identification& id = description.identification;
    id.identifier = lookUp(identifierNames, a0[0]);
    decodeSfpIdentification(a0, id);
    description.identified = true;
    description.checksums = {checksum(a0, sfpBaseChecksum), checksum(a0, sfpExtendedChecksum)};
    if (id.diagnosticsImplemented) {
        const std::span<const std::uint8_t> a2 = memory.diagnostics;
        // Diagnostics that are announced but cut short refuse the module as a whole,
        // identification included.
        if (a2.size() < sfpDiagnosticsNeeded)
            return refused(Condition::truncated, shortBy("A2h", a2.size(), sfpDiagnosticsNeeded));
        // A module pulled after its A0h was read.
        if (isAbsent(a2.first(std::min(a2.size(), pageSize)))) {
            // In contrast to the refusal above, the identification is kept: A0h was read in full,
            // and the diagnostics alone are missing.
            addProblem(description, Condition::noAnswer, "no answer: A2h reads 0xff throughout");
        } else {
            description.checksums.push_back(checksum(a2, sfpDiagnosticsChecksum));
            description.diagnostics = decodeSfpDiagnostics(a2, id.externallyCalibrated);
        }
    }
    // The order decides which condition wins: a missing answer, then a bad checksum, then an
    // implausible reading.
    checkChecksums(description);
    judgeReadings(description);
    return description;
}

// Why upper page 03h as read cannot be trusted, or empty.
std::string untrustedPage03(const ModuleMemory& memory, Condition& condition) {
    // An empty result means that the page is usable. `condition` may have been changed even then,
    // so it counts only together with a reason.
    const std::span<const std::uint8_t> page03 = memory.diagnostics;
    const std::span<const std::uint8_t> page00 = std::span(memory.identification).subspan(upperPageStart, pageSize);
    // Takes a full page without asking, so decodeQsfp checks the size beforehand.
    if (isAbsent(page03.first(pageSize))) {
        condition = Condition::noAnswer;
        return "no answer: upper page 03h reads 0xff throughout";
    }
    condition = Condition::pageNotSelected;
    // A memory made from an image has no read-back; then the comparison with page 00h below is the
    // one sign of a failed select.
    if (memory.pageSelectReadBack && *memory.pageSelectReadBack != thresholdsPage)
        return "the page select did not take: byte 127 reads back " + hexByte(*memory.pageSelectReadBack) +
               " after selecting page 03h";
    // A module that ignores the page select answers with page 00h again, and its text fields would
    // be decoded as thresholds.
    if (std::equal(page00.begin(), page00.end(), page03.begin()))
        return "the page select did not take: upper page 03h reads as page 00h";
    return "";
}

ModuleDescription decodeQsfp(const ModuleMemory& memory) {
    const std::span<const std::uint8_t> bytes = memory.identification;
    if (bytes.size() < qsfpIdentificationNeeded)
        return refused(Condition::truncated,
                       shortBy("lower page and upper page 00h", bytes.size(), qsfpIdentificationNeeded));
    if (isAbsent(bytes.subspan(upperPageStart)))
        return refused(Condition::noAnswer, "no answer: upper page 00h reads 0xff throughout");
    // Flat memory has no page 03h, so its absence is an error for other modules alone.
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
    description.identified = true;
    description.checksums = {checksum(bytes, qsfpBaseChecksum), checksum(bytes, qsfpExtendedChecksum)};
    // Noted in the problem text without changing the condition: a module with this difference and
    // nothing else wrong still counts as decoded.
    if (bytes[0] != bytes[qsfpMap.identifier])
        description.problem = "the lower page names identifier " + hexByte(bytes[0]) + ", upper page 00h " +
                              hexByte(bytes[qsfpMap.identifier]);
    Condition untrusted = Condition::decoded;
    const std::string why = flat ? "" : untrustedPage03(memory, untrusted);
    // A page that cannot be trusted costs all diagnostics, including the readings from the lower
    // page. A flat memory passes an empty span and gets readings without thresholds.
    if (why.empty())
        description.diagnostics =
            decodeQsfpDiagnostics(bytes.first(pageSize), flat ? std::span<const std::uint8_t>{} : memory.diagnostics);
    else
        addProblem(description, untrusted, why);
    checkChecksums(description);
    judgeReadings(description);
    return description;
}

// 256 bytes from 0 become two reads, at 0 and at 128. The offset is narrowed to 8 bits, so the
// range must end within the device's 256 bytes.
void readInPieces(ModuleBus& bus, std::uint8_t device, std::size_t from, std::span<std::uint8_t> into) {
    // A read takes at most 255 bytes: a page at a time.
    for (std::size_t done = 0; done < into.size(); done += pageSize)
        bus.read(device, static_cast<std::uint8_t>(from + done),
                 into.subspan(done, std::min(pageSize, into.size() - done)));
}

// CMIS modules. Lower page: revision, flat memory, state, flags, readings,
// controls, media type and applications; upper page 00h identification.
constexpr std::size_t cmisRevision = 1;
constexpr std::size_t cmisFlatMemory = 2;  // bit 7
// A different bit from the QSFP's flat memory bit in the same byte; the two must not be exchanged.
constexpr std::uint8_t cmisFlatMemoryBit = 1 << 7;
constexpr std::size_t cmisModuleFlags = 8;             // bit 0: module state changed
constexpr std::size_t cmisTemperatureSupplyFlags = 9;  // temperature bits 0-3, supply 4-7
constexpr std::size_t cmisTemperature = 14;
constexpr std::size_t cmisSupply = 16;
constexpr std::size_t cmisFaultCause = 41;
constexpr std::size_t cmisMediaType = 85;
// Eight entries of 4 bytes reach from 86 to 117.
constexpr std::size_t cmisApplications = 86;  // 4 bytes each, 8 of them
constexpr std::size_t cmisApplicationCount = 8;
// Stands in the host interface byte of the first unused entry.
constexpr std::uint8_t cmisApplicationEnd = 0xFF;
constexpr std::size_t cmisLanes = 8;

constexpr CodeName cmisStateCodes[] = {
    {1, "ModuleLowPwr"}, {2, "ModulePwrUp"}, {3, "ModuleReady"}, {4, "ModulePwrDn"}, {5, "ModuleFault"}};
constexpr CodeName cmisFaultCauses[] = {
    {0, "none"}, {1, "TEC runaway"}, {2, "data memory corrupted"}, {3, "program memory corrupted"}};
constexpr CodeName cmisMediaTypes[] = {{0x01, "multimode fibre"},
                                       {0x02, "single-mode fibre"},
                                       {0x03, "passive copper"},
                                       {0x04, "active cable"},
                                       {0x05, "BASE-T"}};
constexpr std::uint8_t cmisPassiveCopper = 0x03;
// Byte 212: SFF-8636 byte 147's technologies as whole bytes, and two more.
constexpr CodeName cmisTunableTechnologies[] = {{0x10, "C-band tunable laser"}, {0x11, "L-band tunable laser"}};
constexpr CodeName cmisDataPathStates[] = {{1, "DPDeactivated"}, {2, "DPInit"},     {3, "DPDeinit"},
                                           {4, "DPActivated"},   {5, "DPTxTurnOn"}, {6, "DPTxTurnOff"},
                                           {7, "DPInitialized"}};
// The index is the class minus 1. Class 8 would be index 7, past the end, so a lookup must test
// the size.
constexpr double cmisClassWatts[] = {1.5, 3.5, 7, 8, 10, 12, 14};  // classes 1 to 7; 8 gives byte 201

// Entries of 0 mark fields that this map does not place. decodeCommon still reads the diagnostic
// type at 0, which decodeCmisPage00 clears afterwards.
constexpr IdentificationMap cmisMap{
    .identifier = 128,
    .extendedIdentifier = 200,  // power class
    .connector = 203,
    .encoding = 0,  // not in the map
    .nominalRate = 0,
    .compliance = {0, 0},
    .vendorName = {129, 16},
    .vendorOui = {145, 3},
    .partNumber = {148, 16},
    .revision = {164, 2},
    .serialNumber = {166, 16},
    .dateCode = {182, 8},
    .wavelength = 0,
    .diagnosticType = 0,
    .needed = 256,
};
constexpr TextField cmisClei{190, 10};
constexpr std::size_t cmisMaxPower = 201;     // units of 0.25 W
constexpr std::size_t cmisCableLength = 202;  // bits 7-6 multiplier, 5-0 value
// The index is the top two bits of the length byte.
constexpr double cmisCableMultipliers[] = {0.1, 1, 10, 100};
constexpr std::size_t cmisAttenuation = 204;
constexpr double cmisAttenuationGigahertz[] = {5.0, 7.0, 12.9, 25.8};
constexpr std::size_t cmisMediaTechnology = 212;
constexpr ChecksumField cmisPage00Checksum{"page 00h", 128, 221, 222};

// Upper pages as the image holds them after page 00h, 128 bytes each, in
// the order of cmisPages: 01h, 02h, 10h, 11h.
std::span<const std::uint8_t> cmisUpper(const ModuleMemory& memory, std::uint8_t page) {
    // Page i of cmisPages lies at i × 128 in the diagnostics. A memory too short for it gives an
    // empty span, which callers take as "this page does not exist".
    for (std::size_t i = 0; i < std::size(cmisPages); ++i)
        if (cmisPages[i] == page && memory.diagnostics.size() >= (i + 1) * pageSize)
            return std::span(memory.diagnostics).subspan(i * pageSize, pageSize);
    return {};
}

// Bytes of an upper page by their offset in the memory (128-255).
struct Page {
    // Lets the decoders use offsets as the page has them. Neither accessor checks anything: the
    // page must not be empty and the offset must be at least 128.
    std::span<const std::uint8_t> bytes;
    std::uint8_t operator[](std::size_t at) const { return bytes[at - upperPageStart]; }
    std::uint16_t word(std::size_t at) const { return modulemap::word(bytes, at - upperPageStart); }
};

// On these pages the sum runs up to byte 254 and is stored in 255; only its start differs.
ChecksumField cmisUpperChecksum(const char* name, std::size_t first) { return {name, first, 254, 255}; }

// The stored byte goes through Page's operator, which subtracts 128 itself, while sumOf() takes
// plain span offsets and needs it done here.
Checksum pageChecksum(Page page, const ChecksumField& field) {
    return {field.name, page[field.stored],
            sumOf(page.bytes, field.first - upperPageStart, field.last - upperPageStart)};
}

std::vector<Application> cmisApplicationsOf(std::span<const std::uint8_t> lower) {
    std::vector<Application> applications;
    for (std::size_t i = 0; i < cmisApplicationCount; ++i) {
        const std::size_t at = cmisApplications + 4 * i;
        // Entries after the end mark are not looked at. Without a mark all eight are taken.
        if (lower[at] == cmisApplicationEnd) break;
        // The number is the entry's position from 1. The lane counts share a byte: 0x84 is 8 host
        // lanes and 4 media lanes.
        applications.push_back({.number = static_cast<int>(i) + 1,
                                .hostInterface = lower[at],
                                .mediaInterface = lower[at + 1],
                                .hostLanes = lower[at + 2] >> 4,
                                .mediaLanes = lower[at + 2] & 0x0F,
                                .hostLaneAssignment = lower[at + 3]});
    }
    return applications;
}

Code cmisTechnology(std::uint8_t code) {
    // The tunable codes are tried first. Codes below 0x10 share the QSFP's table, and any other is
    // returned with an empty name.
    const Code tunable = lookUp(cmisTunableTechnologies, code);
    return tunable.name.empty() && code < 0x10 ? lookUp(deviceTechnologyNames, code) : tunable;
}

void decodeCmisPage00(std::span<const std::uint8_t> bytes, Identification& id, CmisIdentification& cmis) {
    id.identifier = lookUp(identifierNames, bytes[cmisMap.identifier]);
    // Also stores byte 0 as the diagnostic type, so the reset on the next line must come after
    // this call.
    decodeCommon(bytes, cmisMap, id);
    id.diagnosticType = 0;  // CMIS has no such byte: page 01h tells the monitors
    id.diagnosticsImplemented = true;
    cmis.clei = text(bytes, cmisClei);
    // The top three bits hold the class from 0: 0x60 is 3, so class 4.
    const unsigned powerClass = bytes[cmisMap.extendedIdentifier] >> 5;
    cmis.powerClass = static_cast<int>(powerClass) + 1;
    cmis.maxPowerWatts = bytes[cmisMaxPower] * 0.25;
    // The module's own figure comes first: 48 in byte 201 is 12 W. With 0 there, class 4 falls
    // back to 8 W, and class 8, which has no table entry, stays at 0.
    if (cmis.maxPowerWatts == 0 && powerClass < std::size(cmisClassWatts))
        cmis.maxPowerWatts = cmisClassWatts[powerClass];
    // 0x43 has multiplier 1 and value 3, so 3 m; 0x05 has multiplier 0.1, so 0.5 m. A value of 0
    // lists no length.
    const std::uint8_t cable = bytes[cmisCableLength];
    if ((cable & 0x3F) != 0)
        id.lengths.push_back({"cable assembly", (cable & 0x3F) * cmisCableMultipliers[cable >> 6], "m"});
    cmis.mediaTechnology = cmisTechnology(bytes[cmisMediaTechnology]);
    // Technologies from 0x0A on are copper, but the tunable lasers at 0x10 and 0x11 are above them
    // too; the upper bound in the next test keeps those out.
    const bool copper = bytes[cmisMediaType] == cmisPassiveCopper || bytes[cmisMediaTechnology] >= 0x0A;
    if (copper && bytes[cmisMediaTechnology] < 0x10) {
        id.cable = bytes[cmisMediaType] == cmisPassiveCopper ? "passive" : "active";
        for (std::size_t i = 0; i < std::size(cmisAttenuationGigahertz); ++i)
            id.attenuation.push_back({cmisAttenuationGigahertz[i], bytes[cmisAttenuation + i]});
    }
}

std::string revisionText(std::uint8_t major, std::uint8_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// Must run after decodeCmisPage00, which decides whether the module is a cable. It appends to the
// same list of lengths.
void decodeCmisPage01(Page page, Identification& id, CmisIdentification& cmis) {
    cmis.firmwareRevision = revisionText(page[128], page[129]);
    cmis.hardwareRevision = revisionText(page[130], page[131]);
    // The top two bits choose the unit: 0x05 is 0.5 km, 0x4A is 10 km.
    const std::uint8_t singleMode = page[132];
    if ((singleMode & 0x3F) != 0)
        id.lengths.push_back({"single-mode fibre", (singleMode & 0x3F) * ((singleMode >> 6) == 0 ? 0.1 : 1.0), "km"});
    const LengthField fibres[] = {
        {133, "OM5", 2, "m"}, {134, "OM4", 2, "m"}, {135, "OM3", 2, "m"}, {136, "OM2", 1, "m"}};
    for (const LengthField& field : fibres)
        if (page[field.byte] != 0) id.lengths.push_back({field.medium, page[field.byte] * field.unit, field.unitName});
    // A copper cable has no wavelength, so both fields stay unset.
    if (!id.cable) {
        id.wavelengthNm = page.word(138) * 0.05;
        id.wavelengthToleranceNm = page.word(140) * 0.005;
    }
    // Indexed by the low two bits of byte 142; code 3 has no count and gives 0.
    const int bankCodes[] = {1, 2, 4, 0};
    cmis.banks = bankCodes[page[142] & 3];
    id.rxPowerAverage = (page[151] & 0x10) != 0;
    cmis.moduleMonitors = page[159];
    cmis.laneMonitors = page[160] & 0x07;
    const int multipliers[] = {1, 2, 4, 0};
    // Bits 4 and 3 choose the factor: code 1 doubles each bias count. decodeCmisDiagnostics
    // applies it to the values and their thresholds.
    cmis.biasMultiplier = multipliers[page[160] >> 3 & 3];
}

void decodeCmisLower(std::span<const std::uint8_t> lower, CmisIdentification& cmis) {
    // One digit per nibble: 0x52 becomes "5.2".
    cmis.revision = revisionText(lower[cmisRevision] >> 4, lower[cmisRevision] & 0x0F);
    cmis.flatMemory = (lower[cmisFlatMemory] & cmisFlatMemoryBit) != 0;
    const unsigned state = cmisStateOf(lower[cmisStateOffset]);
    cmis.moduleState = lookUp(cmisStateCodes, static_cast<std::uint8_t>(state));
    // The cause byte is read in the fault state alone; in other states the field stays empty and
    // the document says null.
    if (state == static_cast<unsigned>(CmisState::fault))
        cmis.faultCause = lookUp(cmisFaultCauses, lower[cmisFaultCause]);
    cmis.stateChanged = (lower[cmisModuleFlags] & 1) != 0;
    cmis.mediaType = lookUp(cmisMediaTypes, lower[cmisMediaType]);
    cmis.applications = cmisApplicationsOf(lower);
}

// CMIS flags: high alarm, low alarm, high warning, low warning from bit `first` up.
Flags cmisFlags(std::uint8_t byte, unsigned first) {
    // The lowest bit is the high alarm, the reverse of nibbleFlags(). 0x10 in byte 9, read from
    // bit 4, is a high supply alarm.
    return {.highAlarm = (byte >> first & 1) != 0,
            .lowAlarm = (byte >> (first + 1) & 1) != 0,
            .highWarning = (byte >> (first + 2) & 1) != 0,
            .lowWarning = (byte >> (first + 3) & 1) != 0};
}

// A lane's four flags: one byte per level from `first` on, bit lane-1 of each.
Flags laneFlags(Page page, std::size_t first, std::size_t lane) {
    // `lane` counts from 0 here. The low bias alarm of lane 3 is bit 2 of byte 144.
    const auto bit = [&](std::size_t level) { return (page[first + level] >> lane & 1) != 0; };
    return {.highAlarm = bit(0), .lowAlarm = bit(1), .highWarning = bit(2), .lowWarning = bit(3)};
}

// Page 11h: value of lane 1 (2 bytes a lane), flags from; page 02h: thresholds.
struct CmisLaneMeasurement {
    // Values take 2 bytes a lane, flags 4 bytes for all lanes together, and the thresholds are one
    // set for all lanes.
    Quantity quantity;
    std::size_t value, flags, thresholds;
};
// The bias of lane 2 is at 172 and its flags are bit 1 of bytes 143 to 146.
constexpr CmisLaneMeasurement cmisLaneMeasurements[] = {
    {Quantity::bias, 170, 143, 184}, {Quantity::txPower, 154, 139, 176}, {Quantity::rxPower, 186, 149, 192}};

// The value arrives converted and scaled, while the thresholds are scaled here. `scale` must be
// the factor already applied to the value, or the two would not compare.
Reading cmisReading(Quantity quantity, int lane, double value, Page thresholds, std::size_t at, double scale) {
    Reading reading;
    reading.quantity = quantity;
    reading.lane = lane;
    reading.value = value;
    if (!thresholds.bytes.empty())
        reading.thresholds = levels(thresholds.bytes, at - upperPageStart, quantity == Quantity::temperature,
                                    [&](double raw) { return raw * scale / countsPerUnit(quantity); });
    return reading;
}

Diagnostics decodeCmisDiagnostics(std::span<const std::uint8_t> lower, const ModuleMemory& memory, int multiplier) {
    Diagnostics diagnostics;
    // Empty for flat memory; the readings then come without thresholds.
    const Page thresholds{cmisUpper(memory, 0x02)};
    Reading temperature =
        cmisReading(Quantity::temperature, 0, signedWord(lower, cmisTemperature) / 256.0, thresholds, 128, 1);
    temperature.flags = cmisFlags(lower[cmisTemperatureSupplyFlags], 0);
    Reading supply = cmisReading(Quantity::supply, 0, word(lower, cmisSupply) / 1e4, thresholds, 136, 1);
    supply.flags = cmisFlags(lower[cmisTemperatureSupplyFlags], 4);
    diagnostics.readings = {temperature, supply};
    const Page lanes{cmisUpper(memory, 0x11)};
    // decodeCmis has refused a memory that is cut short, so an empty page can be read as flat
    // memory here.
    if (lanes.bytes.empty()) return diagnostics;  // flat memory: the module's own readings alone
    const Page controls{cmisUpper(memory, 0x10)};
    // Eight lanes are listed whatever number the module's applications use.
    for (std::size_t lane = 0; lane < cmisLanes; ++lane) {
        for (const CmisLaneMeasurement& measurement : cmisLaneMeasurements) {
            // With a factor of 2, a raw bias of 1000 is 1000 × 2 / 500 = 4 mA. The optical powers
            // take no factor.
            const double scale = measurement.quantity == Quantity::bias ? multiplier : 1;
            Reading reading =
                cmisReading(measurement.quantity, static_cast<int>(lane) + 1,
                            lanes.word(measurement.value + 2 * lane) * scale / countsPerUnit(measurement.quantity),
                            thresholds, measurement.thresholds, scale);
            reading.flags = laneFlags(lanes, measurement.flags, lane);
            diagnostics.readings.push_back(reading);
        }
        const auto bit = [&](std::size_t at) { return (lanes[at] >> lane & 1) != 0; };
        // Two lanes share a byte, the odd-numbered lane 1 in the low nibble and lane 2 in the high
        // one, the opposite of the QSFP's flag nibbles.
        const std::uint8_t dataPath = lanes[128 + lane / 2] >> (lane % 2 == 0 ? 0 : 4) & 0x0F;
        diagnostics.lanes.push_back({.lane = static_cast<int>(lane) + 1,
                                     .txFault = bit(135),
                                     .rxLos = bit(147),
                                     .txDisabled = !controls.bytes.empty() && (controls[130] >> lane & 1) != 0,
                                     .dataPathState = lookUp(cmisDataPathStates, dataPath),
                                     .txLos = bit(136),
                                     .txCdrLossOfLock = bit(137),
                                     .rxCdrLossOfLock = bit(148)});
    }
    return diagnostics;
}

std::string cmisSelectProblem(const ModuleMemory& memory) {
    // Set by selectCmisPage while reading; a memory made from an image has no such record.
    if (!memory.pageNotTaken) return "";
    return "the page select did not take: bytes 126-127 read back " + hexByte(memory.bankSelectReadBack.value_or(0)) +
           " " + hexByte(memory.pageSelectReadBack.value_or(0)) + " after selecting page " +
           hexByte(*memory.pageNotTaken);
}

ModuleDescription decodeCmis(const ModuleMemory& memory) {
    const std::span<const std::uint8_t> bytes = memory.identification;
    if (bytes.size() < cmisMap.needed)
        return refused(Condition::truncated, shortBy("lower page and upper page 00h", bytes.size(), cmisMap.needed));
    if (isAbsent(bytes.subspan(upperPageStart)))
        return refused(Condition::noAnswer, "no answer: upper page 00h reads 0xff throughout");
    ModuleDescription description;
    description.condition = Condition::decoded;
    description.family = Family::cmis;
    Identification& id = description.identification;
    // The reference points into `description`, which must therefore stay in place until decoding
    // ends.
    CmisIdentification& cmis = id.cmis.emplace();
    // Comes first because its flat memory flag decides how many upper pages must be there.
    decodeCmisLower(bytes.first(pageSize), cmis);
    decodeCmisPage00(bytes, id, cmis);
    description.identified = true;
    description.checksums = {checksum(bytes, cmisPage00Checksum)};
    const std::size_t needed = cmis.flatMemory ? 0 : std::size(cmisPages) * pageSize;
    // Has to precede the page decoding below, which indexes the pages without asking whether they
    // are empty.
    if (memory.diagnostics.size() < needed)
        return refused(Condition::truncated,
                       shortBy("upper pages 01h, 02h, 10h and 11h", memory.diagnostics.size(), needed));
    if (!cmis.flatMemory) {
        const Page page01{cmisUpper(memory, 0x01)}, page02{cmisUpper(memory, 0x02)};
        decodeCmisPage01(page01, id, cmis);
        // This sum starts at 130, so the firmware revision in bytes 128 and 129 is not covered by
        // it.
        description.checksums.push_back(pageChecksum(page01, cmisUpperChecksum("page 01h", 130)));
        description.checksums.push_back(pageChecksum(page02, cmisUpperChecksum("page 02h", 128)));
    }
    // If any select failed, it is unknown which page the bytes came from, so no readings are
    // given. The identification and checksums stay, for what they are worth, beside the reason.
    if (const std::string why = cmisSelectProblem(memory); !why.empty())
        addProblem(description, Condition::pageNotSelected, why);
    else
        description.diagnostics = decodeCmisDiagnostics(bytes.first(pageSize), memory, cmis.biasMultiplier.value_or(1));
    checkChecksums(description);
    judgeReadings(description);
    return description;
}

// Selects bank and page, and reads both selects back; false when they did not take.
bool selectCmisPage(ModuleBus& bus, std::uint8_t bank, std::uint8_t page, ModuleMemory* memory) {
    // Bank first, then page, and both are read back in one access, as the two bytes are
    // neighbours.
    bus.write(identificationDevice, bankSelectOffset, bank);
    bus.write(identificationDevice, pageSelectOffset, page);
    std::array<std::uint8_t, 2> selects{};
    bus.read(identificationDevice, bankSelectOffset, selects);
    if (selects[0] == bank && selects[1] == page) return true;
    // Keeps the first failure alone, so the message names the page where things went wrong. A null
    // memory means that the caller does not need to be told.
    if (memory && !memory->pageNotTaken) {
        memory->bankSelectReadBack = selects[0];
        memory->pageSelectReadBack = selects[1];
        memory->pageNotTaken = page;
    }
    return false;
}

// The lower page was read; upper page 00h and, unless the memory is flat,
// the pages of cmisPages follow, each read whole once (its latched flags
// with it). Both selects are put back to bank 0, page 00h.
void readCmisMemory(ModuleBus& bus, ModuleMemory& memory) {
    memory.identification.resize(2 * pageSize);
    // The result is not used here: a failure is recorded in `memory`, reading goes on, and
    // decodeCmis reports it.
    selectCmisPage(bus, 0, 0x00, &memory);
    bus.read(identificationDevice, upperPageStart, std::span(memory.identification).subspan(pageSize));
    // Leaves with page 00h selected, so nothing needs putting back.
    if ((memory.identification[cmisFlatMemory] & cmisFlatMemoryBit) != 0) return;
    memory.diagnostics.resize(std::size(cmisPages) * pageSize);
    for (std::size_t i = 0; i < std::size(cmisPages); ++i) {
        selectCmisPage(bus, 0, cmisPages[i], &memory);
        // The pages are stored in the order of cmisPages, on which cmisUpper() relies to find them
        // again.
        bus.read(identificationDevice, upperPageStart, std::span(memory.diagnostics).subspan(i * pageSize, pageSize));
    }
    // Passes null because all data has been read: a failure to return must not spoil it.
    selectCmisPage(bus, 0, 0x00, nullptr);
}

}  // namespace

// Decides, with isCmis(), which decoder and which way of paging a module gets; the two sets do not
// overlap.
bool isQsfp(std::uint8_t identifier) {
    return std::find(std::begin(qsfpIdentifiers), std::end(qsfpIdentifiers), identifier) != std::end(qsfpIdentifiers);
}

bool isCmis(std::uint8_t identifier) {
    // 0x1E on are the CMIS variants that the standards have added so far; 0x40 and above name none yet.
    return identifier == 0x18 || identifier == 0x19 || (identifier >= 0x1E && identifier < 0x40);
}

const char* cmisStateName(unsigned state) {
    constexpr const char* names[] = {"reserved",    "ModuleLowPwr", "ModulePwrUp", "ModuleReady",
                                     "ModulePwrDn", "ModuleFault",  "reserved",    "reserved"};
    // The mask keeps any number within the eight names.
    return names[state & 7u];
}

bool isAbsent(std::span<const std::uint8_t> bytes) {
    // An empty span is not absent; without that test all_of would call it so.
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

// infoOf() uses the Quantity as index, so the rows must stay in the order of its values.
const std::array<QuantityInfo, 5> quantities{{
    {Quantity::temperature, "temperature", "temperature", "°C", "celsius", 1},
    {Quantity::supply, "supply", "supply", "V", "volts", 1},
    {Quantity::bias, "bias", "TX bias", "mA", "amperes", 1000},
    {Quantity::txPower, "tx_power", "TX power", "mW", "watts", 1000},
    {Quantity::rxPower, "rx_power", "RX power", "mW", "watts", 1000},
}};

const QuantityInfo& infoOf(Quantity quantity) { return quantities[static_cast<std::size_t>(quantity)]; }

std::optional<double> dBm(double milliwatts) {
    // Written as a negation so that NaN is refused along with 0 and negative powers.
    if (!(milliwatts > 0)) return std::nullopt;
    return 10 * std::log10(milliwatts);
}

// These names go into the "condition" field of the documents, so changing one changes what callers
// match on.
const char* conditionName(Condition condition) {
    constexpr std::pair<Condition, const char*> names[] = {
        {Condition::decoded, "decoded"},
        {Condition::badChecksum, "bad-checksum"},
        {Condition::absent, "absent"},
        {Condition::unknownIdentifier, "unknown-identifier"},
        {Condition::truncated, "truncated"},
        {Condition::noAnswer, "no-answer"},
        {Condition::pageNotSelected, "page-not-selected"},
        {Condition::implausible, "implausible"},
    };
    for (const auto& [known, name] : names)
        if (known == condition) return name;
    return "?";
}

ModuleDescription decode(const ModuleMemory& memory) {
    const std::vector<std::uint8_t>& bytes = memory.identification;
    // Tested before the first byte is used below.
    if (bytes.empty()) return refused(Condition::truncated, "nothing was read");
    // Must precede the look at byte 0, or an empty cage would be reported as an unknown identifier
    // 0xff.
    if (isAbsent(bytes)) return refused(Condition::absent, "no module: every byte at 0xa0 reads 0xff");
    const std::uint8_t identifier = bytes[0];
    if (identifier == sfpIdentifier) return decodeSfp(memory);
    if (isQsfp(identifier)) return decodeQsfp(memory);
    if (isCmis(identifier)) return decodeCmis(memory);
    const Code code = lookUp(identifierNames, identifier);
    ModuleDescription description =
        refused(Condition::unknownIdentifier, "identifier " + hexByte(identifier) +
                                                  (code.name.empty() ? "" : " (" + code.name + ")") +
                                                  " is not an SFP, a QSFP or a CMIS module");
    // Kept although the module is refused, so that the document can give the code as a field.
    description.identification.identifier = code;
    return description;
}

// Reads as much as the family needs. `whole` matters for an SFP alone, where it adds the upper
// halves of both devices for a complete image.
ModuleMemory readModuleMemory(ModuleBus& bus, bool whole) {
    ModuleMemory memory;
    memory.identification.resize(pageSize);
    bus.read(identificationDevice, 0, memory.identification);
    const std::uint8_t identifier = memory.identification[0];
    if (identifier == sfpIdentifier) {
        // Decoding needs neither A0h's vendor-specific 128-255 nor A2h's user EEPROM there.
        if (whole) {
            memory.identification.resize(2 * pageSize);
            bus.read(identificationDevice, pageSize, std::span(memory.identification).subspan(pageSize));
        }
        // Without the diagnostics bit A2h may not answer at all, so it is left alone and the
        // diagnostics stay empty.
        if ((memory.identification[sfpMap.diagnosticType] & diagnosticsImplementedBit) == 0) return memory;
        memory.diagnostics.resize(whole ? 2 * pageSize : pageSize);
        readInPieces(bus, diagnosticsDevice, 0, memory.diagnostics);
        return memory;
    }
    if (isCmis(identifier)) {
        readCmisMemory(bus, memory);
        return memory;
    }
    // A module of no known family is left with its first 128 bytes, and nothing is written to it.
    if (!isQsfp(identifier)) return memory;
    memory.identification.resize(2 * pageSize);
    // Another page may still be selected from earlier, and the upper half would then not be the
    // identification.
    bus.write(identificationDevice, pageSelectOffset, 0x00);
    bus.read(identificationDevice, upperPageStart, std::span(memory.identification).subspan(pageSize));
    if ((memory.identification[qsfpStatus] & flatMemoryBit) != 0) return memory;
    memory.diagnostics.resize(pageSize);
    bus.write(identificationDevice, pageSelectOffset, thresholdsPage);
    std::uint8_t selected = 0;
    // Read back before the data so that untrustedPage03() can tell a select that was ignored from
    // real thresholds.
    bus.read(identificationDevice, pageSelectOffset, std::span(&selected, 1));
    memory.pageSelectReadBack = selected;
    bus.read(identificationDevice, upperPageStart, memory.diagnostics);
    // Page 00h is what the next reader of the upper half expects to find.
    bus.write(identificationDevice, pageSelectOffset, 0x00);
    return memory;
}

bool hasIdentification(const ModuleDescription& module) { return module.identified; }

// Stricter than hasIdentification(): a module with a bad checksum is identified but not sound.
bool sound(const ModuleDescription& module) { return module.condition == Condition::decoded; }

std::vector<std::uint8_t> imageOf(const ModuleMemory& memory) {
    std::vector<std::uint8_t> image = memory.identification;
    // Without diagnostics the image is as long as what was read: 128 bytes from a decoding read of
    // an SFP, or 256.
    if (memory.diagnostics.empty()) return image;
    // An SFP's A0h read for decoding stops at 127; the image keeps A2h at 256.
    image.resize(2 * pageSize, 0xFF);
    image.insert(image.end(), memory.diagnostics.begin(), memory.diagnostics.end());
    return image;
}

ModuleMemory memoryOfImage(std::span<const std::uint8_t> image) {
    // The first 256 bytes are the identification, whatever the family. For an SFP they can include
    // the filler from imageOf(), which decoding does not look at.
    const std::size_t identificationSize = std::min<std::size_t>(image.size(), 2 * pageSize);
    ModuleMemory memory;
    memory.identification.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(identificationSize));
    const bool qsfp = !image.empty() && isQsfp(image[0]);
    const bool cmis = !image.empty() && isCmis(image[0]);
    // Bytes beyond the family's image size are ignored, and a shorter image is taken as it is:
    // decode() then finds what is missing. An unknown family gets the SFP's limit.
    const std::size_t end = std::min(image.size(), cmis ? cmisImageSize : qsfp ? qsfpImageSize : sfpImageSize);
    if (end > identificationSize)
        memory.diagnostics.assign(image.begin() + static_cast<std::ptrdiff_t>(identificationSize),
                                  image.begin() + static_cast<std::ptrdiff_t>(end));
    return memory;
}

// Returns the lower page followed by the chosen one. The result of the select is not checked here,
// but bytes 126 and 127 of what is returned show the bank and page in force.
std::vector<std::uint8_t> readCmisPage(ModuleBus& bus, std::uint8_t page, std::uint8_t bank) {
    std::vector<std::uint8_t> bytes(2 * pageSize);
    selectCmisPage(bus, bank, page, nullptr);
    readInPieces(bus, identificationDevice, 0, bytes);
    // Not needed when bank 0, page 00h was the one asked for.
    if (page != 0 || bank != 0) selectCmisPage(bus, 0, 0x00, nullptr);
    return bytes;
}

// The same for a QSFP, which has no bank to select; byte 127 of the result shows the page in
// force.
std::vector<std::uint8_t> readQsfpPage(ModuleBus& bus, std::uint8_t page) {
    std::vector<std::uint8_t> bytes(2 * pageSize);
    bus.write(identificationDevice, pageSelectOffset, page);
    readInPieces(bus, identificationDevice, 0, bytes);
    if (page != 0) bus.write(identificationDevice, pageSelectOffset, 0x00);
    return bytes;
}

}  // namespace modulemap

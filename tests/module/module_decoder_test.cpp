// The module decoder against memory images built here, byte by byte, from
// the memory maps' field tables (not from anything the decoder produces).
// Expected values are worked out by hand from the raw counts in the comments.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "module_memory.h"

// Memories are given as {identification, diagnostics}; the page select read back stays unset.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace modulemap;

// A memory image and the helpers that fill its fields.
struct Image {
    // Sized once by the constructor and never grown by the helpers: they index with at(), so a
    // field placed past the end throws instead of writing outside the image.
    std::vector<std::uint8_t> bytes;

    // Bytes that no helper touches keep the fill, zero by default, so a test writes just the
    // fields it needs.
    explicit Image(std::size_t size, std::uint8_t fill = 0) : bytes(size, fill) {}

    // Returns the image itself so that calls chain, also on a temporary: Image(128).put(0,
    // 0x18).bytes is copied out before the temporary dies.
    Image& put(std::size_t at, std::uint8_t value) {
        bytes.at(at) = value;
        return *this;
    }
    // Big-endian, most significant byte first.
    Image& word(std::size_t at, int value) {
        // Takes an int so that signed and unsigned fields share one helper. The conversion wraps
        // modulo 65536, which gives two's complement: -2688 becomes 0xF580, while 36000 stays as
        // it is.
        const auto bits = static_cast<std::uint16_t>(value);
        bytes.at(at) = static_cast<std::uint8_t>(bits >> 8);
        bytes.at(at + 1) = static_cast<std::uint8_t>(bits & 0xFF);
        return *this;
    }
    Image& single(std::size_t at, float value) {
        // Works on the float's bit pattern, most significant byte first: 1.5f is 0x3FC00000 and is
        // stored as 3F C0 00 00.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
        return *this;
    }
    // ASCII padded with spaces to the field's size.
    Image& text(std::size_t at, std::size_t size, const std::string& value) {
        // A value longer than the field is cut at its size, so it cannot run into the next field.
        // "A1" in four bytes becomes 'A', '1' and two spaces.
        for (std::size_t i = 0; i < size; ++i)
            bytes.at(at + i) = i < value.size() ? static_cast<std::uint8_t>(value[i]) : ' ';
        return *this;
    }
    // The low 8 bits of the sum of bytes first to last, stored at `at`.
    Image& sum(std::size_t first, std::size_t last, std::size_t at) {
        // Adds up the bytes as they are now, so the call must follow every write inside the range.
        // A later write leaves the stored sum stale, which the bad-checksum test relies on.
        unsigned total = 0;
        for (std::size_t i = first; i <= last; ++i) total += bytes.at(i);
        bytes.at(at) = static_cast<std::uint8_t>(total & 0xFF);
        return *this;
    }
};

constexpr std::uint8_t sfpIdentifier = 0x03;

// An SFP's A0h; diagnosticType at byte 92.
Image sfpIdentification(std::uint8_t diagnosticType) {
    // 128 bytes are as much as the reader asks of this device, as the transfer log in the reader
    // test shows.
    Image a0(128);
    a0.put(0, sfpIdentifier).put(1, 0x04).put(2, 0x07);  // LC
    a0.put(3, 0x10).put(6, 0x01);                        // 10GBASE-SR, 1000BASE-SX
    a0.put(5, 0x02);                                     // a code without a name here
    a0.put(11, 0x06).put(12, 103);                       // 64B/66B, 10300 MBd
    a0.put(16, 8).put(19, 30);                           // OM2 80 m, OM3 300 m
    a0.text(20, 16, "ACME OPTICS").put(36, 0x02);
    // Three raw bytes, which the decoder shows as "00:90:65".
    a0.put(37, 0x00).put(38, 0x90).put(39, 0x65);
    a0.text(40, 16, "SFP-10G-SR").text(56, 4, "A1").word(60, 850);
    // Covers bytes 0 to 62 and lands in 63, which is itself outside both sums of this image.
    a0.sum(0, 62, 63);
    // The last field holds two values: "261224" is read as the date 2026-12-24, and "AB" as the
    // lot.
    a0.text(68, 16, "SN12345").text(84, 8, "261224AB");
    // Byte 92 steers the rest of the decoding: 0x68 stands for internal calibration, 0x58 for
    // external, and with 0x00 the reader does not touch A2h at all.
    a0.put(92, diagnosticType).put(94, 0x08);
    // The diagnostic type lies inside this range, so the sum is taken last and holds for whichever
    // type the caller passed.
    a0.sum(64, 94, 95);
    return a0;
}

// Thresholds in the order high alarm, low alarm, high warning, low warning.
void thresholds(Image& a2, std::size_t at, std::initializer_list<int> values) {
    // Each value takes two bytes, so one set of four fills eight. The offset is a copy, and the
    // caller states the start of each set itself.
    for (const int value : values) {
        a2.word(at, value);
        at += 2;
    }
}

// An internally calibrated SFP's A2h: counts of 1/256 °C, 100 uV, 2 uA, 0.1 uW.
Image internalDiagnostics() {
    Image a2(256);
    // Temperatures are signed counts: -10 * 256 is -2560, stored as 0xF600.
    thresholds(a2, 0, {80 * 256, -10 * 256, 75 * 256, -5 * 256});
    thresholds(a2, 8, {36000, 30000, 35000, 31000});  // 3.6, 3.0, 3.5, 3.1 V
    thresholds(a2, 16, {7500, 1000, 6000, 1500});     // 15, 2, 12, 3 mA
    thresholds(a2, 24, {10000, 1000, 8000, 1500});    // 1, 0.1, 0.8, 0.15 mW
    thresholds(a2, 32, {10000, 100, 8000, 200});      // 1, 0.01, 0.8, 0.02 mW
    // The range ends at byte 94, before the live values. A test can therefore change a measurement
    // from byte 96 on without computing the sum again.
    a2.sum(0, 94, 95);
    a2.word(96, 0x2480);               // 9344 / 256 = 36.5 degrees
    a2.word(98, 33000);                // 3.3 V
    a2.word(100, 3000);                // 6 mA
    a2.word(102, 5000);                // 0.5 mW
    a2.word(104, 2500);                // 0.25 mW
    // 0x42 sets bits 6 and 1 and leaves the TX fault and data-not-ready bits clear, which the test
    // checks too.
    a2.put(110, 0x42);                 // soft TX disable, RX_LOS
    a2.put(112, 0x80).put(113, 0x40);  // temperature high alarm; RX power low alarm
    a2.put(116, 0x08);                 // TX bias high warning
    return a2;
}

// Gives the first reading that fits; a negative lane fits any lane. The reference points into the
// diagnostics passed in, so these must outlive it.
const Reading& find(const Diagnostics& diagnostics, Quantity quantity, int lane = -1) {
    for (const Reading& reading : diagnostics.readings)
        if (reading.quantity == quantity && (lane < 0 || reading.lane == lane)) return reading;
    // There is no reading to refer to, so the exception ends the test here instead of letting it
    // go on with a bad reference.
    throw std::runtime_error("no such reading");
}

TEST(ModuleDecoder, DecodesAnInternallyCalibratedSfp) {
    const ModuleDescription module = decode({sfpIdentification(0x68).bytes, internalDiagnostics().bytes});
    // Asserted, not merely expected: after a failed decode the values below would be missing and
    // their checks would only bury the cause.
    ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
    EXPECT_EQ(module.family, Family::sfp);
    const Identification& id = module.identification;
    EXPECT_EQ(id.identifier.code, 0x03);
    EXPECT_EQ(id.identifier.name, "SFP/SFP+/SFP28");
    EXPECT_EQ(id.connector.name, "LC");
    EXPECT_EQ(id.encoding.name, "64B/66B");
    // The byte counts in hundreds of megabaud: 103 x 100 = 10300.
    EXPECT_EQ(id.nominalRateMegabaud, 10300);
    // Length fields left at zero give no entry, so only bytes 16 and 19 appear, each in units of
    // 10 m.
    ASSERT_EQ(id.lengths.size(), 2u);
    EXPECT_EQ(id.lengths[0].medium, "OM2 (50 um)");
    EXPECT_EQ(id.lengths[0].value, 80);
    EXPECT_EQ(id.lengths[1].medium, "OM3");
    EXPECT_EQ(id.lengths[1].value, 300);
    // The list follows the order of the bytes, 3, 5, 6, not the order in which the image was
    // filled. A set bit without a name is kept by its place: 0x02 in byte 5 is bit 1.
    EXPECT_EQ(id.compliance, (std::vector<std::string>{"10GBASE-SR", "byte 5 bit 1", "1000BASE-SX"}));
    EXPECT_EQ(id.extendedCompliance->code, 0x02);
    EXPECT_EQ(id.vendorName, "ACME OPTICS");
    EXPECT_EQ(id.vendorOui, "00:90:65");
    EXPECT_EQ(id.partNumber, "SFP-10G-SR");
    EXPECT_EQ(id.revision, "A1");
    EXPECT_EQ(id.serialNumber, "SN12345");
    EXPECT_EQ(id.date, "2026-12-24");
    EXPECT_EQ(id.lot, "AB");
    EXPECT_EQ(id.wavelengthNm, 850);
    EXPECT_TRUE(id.diagnosticsImplemented);
    EXPECT_TRUE(id.internallyCalibrated);
    EXPECT_FALSE(id.externallyCalibrated);
    EXPECT_EQ(id.rxPowerAverage, true);
    // Two sums come from A0h and one from A2h.
    ASSERT_EQ(module.checksums.size(), 3u);
    for (const Checksum& sum : module.checksums) EXPECT_TRUE(sum.matches()) << sum.name;

    ASSERT_TRUE(module.diagnostics);
    const Diagnostics& diagnostics = *module.diagnostics;
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::temperature).value, 36.5);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::supply).value, 3.3);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::bias).value, 6.0);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::txPower).value, 0.5);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::rxPower).value, 0.25);
    // 10 x log10(0.25) is -6.0206. Zero power has no logarithm, so the next check wants an empty
    // result rather than a number.
    EXPECT_NEAR(*dBm(0.25), -6.0206, 1e-4);
    EXPECT_FALSE(dBm(0.0));

    const Levels temperature = *find(diagnostics, Quantity::temperature).thresholds;
    EXPECT_DOUBLE_EQ(temperature.highAlarm, 80);
    EXPECT_DOUBLE_EQ(temperature.lowAlarm, -10);
    EXPECT_DOUBLE_EQ(temperature.highWarning, 75);
    EXPECT_DOUBLE_EQ(temperature.lowWarning, -5);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::supply).thresholds->lowWarning, 3.1);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::bias).thresholds->highAlarm, 15);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::rxPower).thresholds->lowAlarm, 0.01);

    // Each flag lands on its own measurement and no other.
    std::map<Quantity, Flags> flags;
    // An SFP has one reading per quantity, so keying by quantity loses nothing. With several lanes
    // the later ones would overwrite the earlier.
    for (const Reading& reading : diagnostics.readings) flags[reading.quantity] = reading.flags;
    EXPECT_TRUE(flags[Quantity::temperature].highAlarm);
    EXPECT_TRUE(flags[Quantity::rxPower].lowAlarm);
    EXPECT_TRUE(flags[Quantity::bias].highWarning);
    // Counts every flag that is set. The image sets exactly three, so a flag that also landed on a
    // wrong measurement would push the total above 3.
    int set = 0;
    for (const auto& [quantity, flag] : flags)
        set += flag.highAlarm + flag.lowAlarm + flag.highWarning + flag.lowWarning;
    EXPECT_EQ(set, 3);

    ASSERT_EQ(diagnostics.lanes.size(), 1u);
    EXPECT_TRUE(diagnostics.lanes[0].txDisabled);
    EXPECT_TRUE(diagnostics.lanes[0].rxLos);
    EXPECT_FALSE(diagnostics.lanes[0].txFault);
    EXPECT_FALSE(diagnostics.dataNotReady);
}

TEST(ModuleDecoder, AppliesExternalCalibration) {
    // Built from zero rather than from the internal image, because here the calibration constants
    // between bytes 56 and 91 matter and must be known in full.
    Image a2(256);
    // Raw counts; the calibrated ones are slope x raw + offset.
    a2.word(0, 0x3800);                     // 1.5 x 14336 - 256 = 21248 counts: 83 degrees
    // Received power goes through a polynomial of the fourth degree. With the two highest terms at
    // zero the result can be worked out by hand, and the other coefficients are exact in binary.
    a2.single(56, 0.0f).single(60, 0.0f);   // Rx_PWR(4), Rx_PWR(3)
    a2.single(64, 0.0009765625f);           // Rx_PWR(2), 2^-10
    a2.single(68, 1.5f).single(72, 10.0f);  // Rx_PWR(1), Rx_PWR(0)
    // Slopes are fixed point with 256 standing for 1, so 0x0200 is 2 and 0x0180 further down is
    // 1.5. Offsets are signed.
    a2.word(76, 0x0200).word(78, -100);     // TX bias: slope 2, offset -100
    a2.word(80, 0x0100).word(82, 500);      // TX power: slope 1, offset 500
    a2.word(84, 0x0180).word(86, -256);     // temperature: slope 1.5, offset -256
    a2.word(88, 0x0080).word(90, 1000);     // Vcc: slope 0.5, offset 1000
    // The calibration constants lie inside the summed range, so this has to come after them; the
    // raw measurements below lie outside it.
    a2.sum(0, 94, 95);
    a2.word(96, 4096);   // 1.5 x 4096 - 256 = 5888 counts: 23 degrees
    a2.word(98, 60000);  // 0.5 x 60000 + 1000 = 31000 counts: 3.1 V
    a2.word(100, 1600);  // 2 x 1600 - 100 = 3100 counts: 6.2 mA
    a2.word(102, 4500);  // 4500 + 500 = 5000 counts: 0.5 mW
    a2.word(104, 1000);  // 2^-10 x 1000^2 + 1.5 x 1000 + 10 = 2486.5625 counts: 0.24865625 mW
    // Type 0x58 is what makes the decoder apply the constants.
    const ModuleDescription module = decode({sfpIdentification(0x58).bytes, a2.bytes});
    ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
    EXPECT_TRUE(module.identification.externallyCalibrated);
    const Diagnostics& diagnostics = *module.diagnostics;
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::temperature).value, 23.0);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::supply).value, 3.1);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::bias).value, 6.2);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::txPower).value, 0.5);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::rxPower).value, 0.24865625);
    // Thresholds are calibrated like the values: the raw 14336 counts alone would be 56 degrees.
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::temperature).thresholds->highAlarm, 83.0);
}

TEST(ModuleDecoder, ReadsNegativeTemperaturesAsSigned) {
    Image a2 = internalDiagnostics();
    // Read as unsigned, the same two bytes would be 62848 / 256 = 245.5 degrees. The checksum does
    // not cover them, so it still holds.
    a2.word(96, -2688);  // -10.5 degrees
    const ModuleDescription module = decode({sfpIdentification(0x68).bytes, a2.bytes});
    EXPECT_DOUBLE_EQ(find(*module.diagnostics, Quantity::temperature).value, -10.5);
}

// A QSFP28: lower page, upper page 00h, and upper page 03h with thresholds.
struct QsfpImages {
    // Lower page and upper page 00h lie end to end, so offsets 0 to 255 are the memory map's own
    // byte numbers.
    Image memory{256};
    Image page03{128};
};

// Builds a fresh pair on each call, so a test may spoil its copy without touching another's.
QsfpImages qsfp28() {
    QsfpImages images;
    Image& m = images.memory;
    m.put(0, 0x11).put(2, 0x00);   // paged memory
    // Lane n is bit n - 1: 0x05 has bits 0 and 2 set.
    m.put(3, 0x05);                // RX LOS on lanes 1 and 3
    m.put(4, 0x02);                // TX fault on lane 2
    m.put(6, 0x20);                // temperature high warning
    // Two lanes share a byte, the lower-numbered one in the high half. In each half the bits run
    // high alarm, low alarm, high warning, low warning: 0x84 is 8 for lane 1 and 4 for lane 2.
    m.put(9, 0x84).put(10, 0x01);  // RX power: lane 1 high alarm, lane 2 low alarm, lane 4 low warning
    m.put(12, 0x20);               // TX bias: lane 3 high warning
    m.word(22, 0x2D40);            // 11584 / 256 = 45.25 degrees
    m.word(26, 32500);             // 3.25 V
    // The loop counts lanes from 0, the decoded readings from 1. Each lane has a value of its own,
    // so swapped lanes or swapped quantities would show.
    for (int lane = 0; lane < 4; ++lane) {
        m.word(34 + 2 * static_cast<std::size_t>(lane), 4000 + 1000 * lane);   // 0.4 to 0.7 mW
        m.word(42 + 2 * static_cast<std::size_t>(lane), 3500 + 250 * lane);    // 7 to 8.5 mA
        m.word(50 + 2 * static_cast<std::size_t>(lane), 10000 + 1000 * lane);  // 1.0 to 1.3 mW
    }
    m.put(86, 0x08);  // TX disabled on lane 4
    // Codes differ between the families: 5 names the encoding 64B/66B here, while the SFP image
    // needs 6 for it. The 255 in byte 140 is not a rate but sends the decoder to byte 222.
    m.put(128, 0x11).put(130, 0x0C).put(131, 0x80).put(139, 5).put(140, 255).put(143, 50);
    m.text(148, 16, "ACME").put(165, 0x00).put(166, 0x17).put(167, 0x6A);
    m.text(168, 16, "QSFP28-SR4").text(184, 2, "B0");
    m.word(186, 17000);  // x 0.05 nm = 850 nm
    m.word(188, 2000);   // x 0.005 nm = 10 nm
    m.put(190, 70);
    m.sum(128, 190, 191);
    m.text(196, 16, "QS0001").text(212, 8, "260101");
    m.put(220, 0x08);
    // Byte 222 is the last one summed, so a test that stored a rate there would have to take this
    // sum again.
    m.sum(192, 222, 223);
    // The layout is not the SFP's: the supply set starts at 16, not 8, and received power comes
    // before bias and transmitted power.
    Image& p = images.page03;  // offsets on the page less 128
    thresholds(p, 0, {75 * 256, -5 * 256, 70 * 256, 0});
    thresholds(p, 16, {36000, 30000, 35000, 31000});
    thresholds(p, 48, {20000, 500, 15000, 1000});   // RX power: 2, 0.05, 1.5, 0.1 mW
    thresholds(p, 56, {6000, 1000, 5000, 1500});    // TX bias: 12, 2, 10, 3 mA
    thresholds(p, 64, {20000, 2000, 18000, 3000});  // TX power: 2, 0.2, 1.8, 0.3 mW
    return images;
}

TEST(ModuleDecoder, DecodesAQsfpWithFourLanesAndPagedThresholds) {
    const QsfpImages images = qsfp28();
    const ModuleDescription module = decode({images.memory.bytes, images.page03.bytes});
    ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
    EXPECT_EQ(module.family, Family::qsfp);
    const Identification& id = module.identification;
    EXPECT_EQ(id.identifier.name, "QSFP28");
    EXPECT_EQ(id.connector.name, "MPO 1x12");
    EXPECT_EQ(id.encoding.name, "64B/66B");
    // Byte 140 at 0xFF gives the rate in byte 222, which this image leaves 0.
    EXPECT_TRUE(id.rateAboveByte);
    // A zero in that byte means no rate, not a rate of 0.
    EXPECT_EQ(id.nominalRateMegabaud, std::nullopt);
    ASSERT_EQ(id.lengths.size(), 1u);
    EXPECT_EQ(id.lengths[0].medium, "OM3 (50 um)");
    // Bit 7 of byte 131 only points to byte 192, which is zero here, so the pointer itself is what
    // gets listed.
    EXPECT_EQ(id.compliance, std::vector<std::string>{"extended (byte 192)"});
    EXPECT_EQ(id.vendorName, "ACME");
    EXPECT_EQ(id.vendorOui, "00:17:6a");
    EXPECT_EQ(id.partNumber, "QSFP28-SR4");
    EXPECT_EQ(id.revision, "B0");
    EXPECT_EQ(id.serialNumber, "QS0001");
    EXPECT_EQ(id.date, "2026-01-01");
    EXPECT_DOUBLE_EQ(*id.wavelengthNm, 850);
    EXPECT_DOUBLE_EQ(*id.wavelengthToleranceNm, 10);
    EXPECT_EQ(id.maxCaseCelsius, 70);
    // One sum for each half of upper page 00h; the threshold page adds none.
    ASSERT_EQ(module.checksums.size(), 2u);
    for (const Checksum& sum : module.checksums) EXPECT_TRUE(sum.matches()) << sum.name;

    const Diagnostics& diagnostics = *module.diagnostics;
    // Temperature and supply belong to the whole module; the three other quantities have one
    // reading per lane, 14 in all.
    EXPECT_EQ(diagnostics.readings.size(), 2u + 3 * 4);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::temperature).value, 45.25);
    EXPECT_TRUE(find(diagnostics, Quantity::temperature).flags.highWarning);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::supply).value, 3.25);
    for (int lane = 1; lane <= 4; ++lane) {
        // The expected values are themselves rounded sums such as 0.3 + 0.1 x 3; the comparison
        // allows 4 units in the last place, which covers that.
        EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::rxPower, lane).value, 0.3 + 0.1 * lane) << lane;
        EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::bias, lane).value, 6.5 + 0.5 * lane) << lane;
        EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::txPower, lane).value, 0.9 + 0.1 * lane) << lane;
    }
    EXPECT_TRUE(find(diagnostics, Quantity::rxPower, 1).flags.highAlarm);
    EXPECT_TRUE(find(diagnostics, Quantity::rxPower, 2).flags.lowAlarm);
    // Lane 3 shares byte 10 with lane 4, whose low warning must not spill over.
    EXPECT_FALSE(find(diagnostics, Quantity::rxPower, 3).flags.alarm() ||
                 find(diagnostics, Quantity::rxPower, 3).flags.warning());
    EXPECT_TRUE(find(diagnostics, Quantity::rxPower, 4).flags.lowWarning);
    EXPECT_TRUE(find(diagnostics, Quantity::bias, 3).flags.highWarning);
    EXPECT_FALSE(find(diagnostics, Quantity::bias, 4).flags.warning());

    // The page holds one set of thresholds per quantity, not per lane, so the lane asked for here
    // makes no difference to the expected numbers.
    const Levels rx = *find(diagnostics, Quantity::rxPower, 2).thresholds;
    EXPECT_DOUBLE_EQ(rx.highAlarm, 2);
    EXPECT_DOUBLE_EQ(rx.lowAlarm, 0.05);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::bias, 1).thresholds->highWarning, 10);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::txPower, 1).thresholds->lowWarning, 0.3);
    EXPECT_DOUBLE_EQ(find(diagnostics, Quantity::temperature).thresholds->lowAlarm, -5);

    // This vector is indexed from 0, unlike the lane numbers of the readings: lanes[1] is lane 2.
    ASSERT_EQ(diagnostics.lanes.size(), 4u);
    EXPECT_TRUE(diagnostics.lanes[0].rxLos && diagnostics.lanes[2].rxLos);
    EXPECT_FALSE(diagnostics.lanes[1].rxLos || diagnostics.lanes[3].rxLos);
    EXPECT_TRUE(diagnostics.lanes[1].txFault);
    EXPECT_TRUE(diagnostics.lanes[3].txDisabled);
    EXPECT_FALSE(diagnostics.lanes[0].txDisabled);
}

TEST(ModuleDecoder, AQsfpOfFlatMemoryHasNoThresholds) {
    QsfpImages images = qsfp28();
    // Byte 2 lies in the lower page, outside both checksums, so the changed image is still
    // consistent. With 0x04 the empty page 03h is accepted; with 0x00 it would count as truncated.
    images.memory.put(2, 0x04);
    const ModuleDescription module = decode({images.memory.bytes, {}});
    ASSERT_EQ(module.condition, Condition::decoded) << module.problem;
    EXPECT_FALSE(find(*module.diagnostics, Quantity::temperature).thresholds);
}

TEST(ModuleDecoder, ABadChecksumIsReportedWithWhatWasRead) {
    Image a0 = sfpIdentification(0x68);
    const std::uint8_t computed = a0.bytes[63];
    a0.put(63, static_cast<std::uint8_t>(computed + 1));
    const ModuleDescription module = decode({a0.bytes, internalDiagnostics().bytes});
    EXPECT_EQ(module.condition, Condition::badChecksum);
    EXPECT_EQ(module.checksums[0].name, "CC_BASE");
    EXPECT_EQ(module.checksums[0].computed, computed);
    EXPECT_EQ(module.checksums[0].stored, computed + 1);
    // Byte 63 belongs to neither range, so changing it breaks the first sum alone.
    EXPECT_TRUE(module.checksums[1].matches());
    EXPECT_NE(module.problem.find("CC_BASE does not match"), std::string::npos) << module.problem;
    EXPECT_EQ(module.identification.vendorName, "ACME OPTICS");

    Image a2 = internalDiagnostics();
    // Flipping one bit is certain to differ from the right sum, whatever that is.
    a2.put(95, static_cast<std::uint8_t>(a2.bytes[95] ^ 0x10));
    const ModuleDescription diagnostics = decode({sfpIdentification(0x68).bytes, a2.bytes});
    EXPECT_EQ(diagnostics.condition, Condition::badChecksum);
    EXPECT_NE(diagnostics.problem.find("CC_DMI"), std::string::npos) << diagnostics.problem;

    QsfpImages qsfp = qsfp28();
    // Replaces a '0' of the serial number, 0x30, by 0x01, so the computed sum drops by 47 while
    // the stored one stays.
    qsfp.memory.put(200, 0x01);  // inside CC_EXT's range
    const ModuleDescription extended = decode({qsfp.memory.bytes, qsfp.page03.bytes});
    EXPECT_EQ(extended.condition, Condition::badChecksum);
    EXPECT_NE(extended.problem.find("CC_EXT"), std::string::npos) << extended.problem;
}

TEST(ModuleDecoder, AbsentUnknownAndTruncatedCarryNoValues) {
    const QsfpImages qsfp = qsfp28();
    struct Case {
        const char* what;
        ModuleMemory memory;
        Condition condition;
        const char* problem;
    };
    // The problem texts are fragments to be found, not whole messages. In "short A2h" and "QSFP
    // without page 03h" the identification is complete, yet the checks below want no values from
    // it either.
    const Case cases[] = {
        {"absent", {std::vector<std::uint8_t>(128, 0xFF), {}}, Condition::absent, "0xff"},
        {"QSFP-DD lower page only", {Image(128).put(0, 0x18).bytes, {}}, Condition::truncated, "256 needed"},
        {"GBIC", {Image(128).put(0, 0x01).bytes, {}}, Condition::unknownIdentifier, "GBIC"},
        {"unnamed", {Image(128).put(0, 0x42).bytes, {}}, Condition::unknownIdentifier, "0x42"},
        {"nothing read", {{}, {}}, Condition::truncated, "nothing"},
        {"short A0h", {Image(50).put(0, sfpIdentifier).bytes, {}}, Condition::truncated, "A0h: 50 bytes"},
        {"short A2h", {sfpIdentification(0x68).bytes, Image(60).bytes}, Condition::truncated, "A2h: 60 bytes"},
        {"QSFP lower page only",
         {std::vector<std::uint8_t>(qsfp.memory.bytes.begin(), qsfp.memory.bytes.begin() + 128), {}},
         Condition::truncated,
         "256 needed"},
        {"QSFP without page 03h", {qsfp.memory.bytes, {}}, Condition::truncated, "upper page 03h"},
    };
    for (const Case& c : cases) {
        const ModuleDescription module = decode(c.memory);
        EXPECT_EQ(module.condition, c.condition) << c.what;
        EXPECT_NE(module.problem.find(c.problem), std::string::npos) << c.what << ": " << module.problem;
        EXPECT_FALSE(module.diagnostics) << c.what;
        EXPECT_TRUE(module.checksums.empty()) << c.what;
        EXPECT_TRUE(module.identification.vendorName.empty()) << c.what;
    }
}

// A bus with one SFP or one paged QSFP on it, that logs every transfer.
class FakeBus : public ModuleBus {
public:
    // Looked up with at(), so a read from a device the test did not supply throws.
    std::map<std::uint8_t, std::vector<std::uint8_t>> devices;     // SFP: A0h, A2h
    // Having any page here is what makes the bus act as a QSFP; left empty, it acts as an SFP.
    std::map<std::uint8_t, std::vector<std::uint8_t>> upperPages;  // QSFP: page number to 128 bytes
    std::vector<std::uint8_t> lower = std::vector<std::uint8_t>(128, 0);
    std::vector<std::string> log;

    void read(std::uint8_t device, std::uint8_t offset, std::span<std::uint8_t> bytes) override {
        // Numbers are logged in decimal: device 0xA0 appears as 160 and 0xA2 as 162.
        log.push_back("read " + std::to_string(device) + " " + std::to_string(offset) + " " +
                      std::to_string(bytes.size()));
        // The offset is added as std::size_t, so it does not wrap at 256; a read past the end
        // throws.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = at(device, offset + i);
    }
    bool pageSelectTakes = true;  // false: a memory that ignores writes to byte 127

    void write(std::uint8_t device, std::uint8_t offset, std::uint8_t byte) override {
        log.push_back("write " + std::to_string(device) + " " + std::to_string(offset) + " " + std::to_string(byte));
        // Only the page select has an effect. Other writes are logged and dropped, so they cannot
        // alter the image under test.
        if (!upperPages.empty() && offset == 127 && pageSelectTakes) lower[127] = byte;
    }

private:
    std::uint8_t at(std::uint8_t device, std::size_t offset) const {
        if (upperPages.empty()) return devices.at(device).at(offset);
        // The upper half is looked up through byte 127 at every read, so a reader that forgot to
        // select a page gets the wrong page's bytes, as on a real module.
        return offset < 128 ? lower.at(offset) : upperPages.at(lower[127]).at(offset - 128);
    }
};

TEST(ModuleReader, ReadsAQsfpsPagesAndSelectsPage00hAgain) {
    const QsfpImages images = qsfp28();
    FakeBus bus;
    bus.lower.assign(images.memory.bytes.begin(), images.memory.bytes.begin() + 128);
    bus.lower[127] = 0x03;  // left on page 03h by someone else
    bus.upperPages[0x00].assign(images.memory.bytes.begin() + 128, images.memory.bytes.end());
    bus.upperPages[0x03] = images.page03.bytes;
    const ModuleMemory memory = readModuleMemory(bus);
    // The reader went to page 03h for the thresholds and must leave page 00h selected for whoever
    // reads next.
    EXPECT_EQ(bus.lower[127], 0x00);
    // Compares the upper half only, since byte 127 in the lower half changes with the selection.
    // Without selecting page 00h first, this would hold page 03h's bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(memory.identification.begin() + 128, memory.identification.end()),
              bus.upperPages[0x00]);
    EXPECT_EQ(memory.diagnostics, images.page03.bytes);
    EXPECT_EQ(decode(memory).condition, Condition::decoded);

    const std::vector<std::uint8_t> page3 = readQsfpPage(bus, 0x03);
    // The lower half is read while page 03h is still selected, so its byte 127 tells which page
    // the upper half came from.
    EXPECT_EQ(page3[127], 0x03);
    EXPECT_EQ(std::vector<std::uint8_t>(page3.begin() + 128, page3.end()), images.page03.bytes);
    EXPECT_EQ(bus.lower[127], 0x00);
}

TEST(ModuleReader, ReadsAnSfpsTwoDevicesAndNothingMoreWithoutDiagnostics) {
    FakeBus bus;
    bus.devices[0xA0] = sfpIdentification(0x68).bytes;
    // Bytes beyond 127 exist, so a longer read would show up in the log instead of throwing.
    bus.devices[0xA0].resize(256);
    bus.devices[0xA2] = internalDiagnostics().bytes;
    EXPECT_EQ(decode(readModuleMemory(bus)).condition, Condition::decoded);
    EXPECT_EQ(bus.log, (std::vector<std::string>{"read 160 0 128", "read 162 0 128"}));

    bus.log.clear();
    bus.devices[0xA0] = sfpIdentification(0x00).bytes;
    const ModuleDescription module = decode(readModuleMemory(bus));
    EXPECT_EQ(module.condition, Condition::decoded);
    EXPECT_FALSE(module.diagnostics);
    // The A2h device is still on the bus, so it is the log that proves it was left alone.
    EXPECT_EQ(bus.log, std::vector<std::string>{"read 160 0 128"});
}

TEST(ModuleReader, AQsfpWhosePageSelectDoesNotTakeHasNoThresholdsTrusted) {
    const QsfpImages images = qsfp28();
    FakeBus bus;
    bus.pageSelectTakes = false;  // stays on page 00h
    bus.lower.assign(images.memory.bytes.begin(), images.memory.bytes.begin() + 128);
    bus.upperPages[0x00].assign(images.memory.bytes.begin() + 128, images.memory.bytes.end());
    // The page itself is there, so the ignored selection is the only thing wrong.
    bus.upperPages[0x03] = images.page03.bytes;
    const ModuleMemory memory = readModuleMemory(bus);
    EXPECT_EQ(memory.pageSelectReadBack, 0x00);
    const ModuleDescription module = decode(memory);
    // Reading on regardless would have taken page 00h's bytes for thresholds.
    EXPECT_EQ(module.condition, Condition::pageNotSelected);
    EXPECT_FALSE(module.diagnostics);
    EXPECT_NE(module.problem.find("byte 127 reads back 0x00 after selecting page 03h"), std::string::npos)
        << module.problem;
    // Page 00h really was selected, so the identification read from it is kept.
    EXPECT_EQ(module.identification.vendorName, "ACME");
    EXPECT_FALSE(sound(module));
}

}  // namespace

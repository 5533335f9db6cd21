/*
 * Models a pluggable module's memory as a host reads it, with diagnostics that follow the board's
 * supply, load, temperature and noise. The constructor either hands a CMIS type to CmisModule,
 * takes over a captured memory, or builds the SFP or QSFP bytes. From then on render() composes
 * the bytes for an address out of the stored pages and fresh readings from measure(), and absorb()
 * takes the writable fields back out of such bytes. The TX disable bits and the selected page live
 * in members of their own, which render() lays over the stored pages.
 */
#include "boardsim/module_model.h"

#include "boardsim/cmis_module.h"
#include "boardsim/module_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <span>

namespace boardsim {
namespace {

using namespace modulebytes;

// How the module's bias and powers follow the board: 6 mA of laser bias for
// the board's default load of 100 mA, 0.1 mW of light per mA of bias.
constexpr double biasPerLoad = 0.06;
// A load of 100 mA thus gives 6 mA of bias and 0.6 mW of light, before the lane's share and noise.
constexpr double milliwattsPerMilliamp = 0.1;

// The external calibration that an SFP of calibration = "external" uses:
// slope (8.8 fixed point) and offset in counts for temperature, Vcc, bias
// and TX power, and the RX power polynomial's Rx_PWR(1) (the others 0).
struct Linear {
    std::size_t at;  // of the slope; the offset follows
    double slope;
    double offset;
};
// A reader computes slope x raw + offset. For 25 °C, which is 6400 counts, the module stores (6400
// + 512) / 2 = 3456, and 2 x 3456 - 512 gives 6400 again.
constexpr Linear temperatureCalibration{84, 2.0, -512};
constexpr Linear supplyCalibration{88, 2.0, -1000};
constexpr Linear biasCalibration{76, 0.5, 0};
constexpr Linear txPowerCalibration{80, 1.0, 100};
constexpr float rxPowerSlope = 2.0f;  // Rx_PWR(1), at 68

// SFP A0h and QSFP upper page 00h: offsets of the fields the module fills.
struct IdentificationPlaces {
    std::size_t identifier, connector, compliance, encoding, rate, vendor, oui, partNumber, revision, revisionSize,
        wavelength, serial, date, diagnosticType;
};
// Both tables index a0_. The QSFP offsets start at 128 because a0_ holds the lower page in its
// first half and upper page 00h in its second.
constexpr IdentificationPlaces sfpPlaces{0, 2, 3, 11, 12, 20, 37, 40, 56, 4, 60, 68, 84, 92};
constexpr IdentificationPlaces qsfpPlaces{128, 130, 131, 139, 140, 148, 165, 168, 184, 2, 186, 196, 212, 220};

// Stores the float's bit pattern high byte first: 2.0f becomes 40 00 00 00. The bits are copied
// with memcpy because reading a float through an integer pointer is undefined.
void putSingle(std::span<std::uint8_t> bytes, std::size_t at, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
}

// A measurement's counts as an externally calibrated module stores them:
// the raw value that the calibration turns into `counts`.
long rawOf(const Linear& calibration, double counts, bool isSigned) {
    // The clamp comes after the division, so it is the raw value that must fit in 16 bits; an
    // unsigned quantity whose raw value would be negative is stored as 0.
    return clampedCounts((counts - calibration.offset) / calibration.slope, isSigned);
}

// Must run before the checksums are computed, since these fields lie in the ranges they cover.
// Text longer than its field is cut, and shorter text is padded.
void fillIdentification(std::span<std::uint8_t> bytes, const IdentificationPlaces& places, const ModuleSetup& setup,
                        const std::string& defaultPart) {
    putText(bytes, places.vendor, 16, setup.vendor);
    std::copy(setup.oui.begin(), setup.oui.end(), bytes.begin() + static_cast<std::ptrdiff_t>(places.oui));
    putText(bytes, places.partNumber, 16, setup.partNumber.empty() ? defaultPart : setup.partNumber);
    putText(bytes, places.revision, places.revisionSize, setup.revision);
    putText(bytes, places.serial, 16, setup.serial);
    putText(bytes, places.date, 8, setup.date);
}

// The high byte comes first here, unlike the words of the board's command frames.
std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Four levels in the quantity's unit, from 2-byte counts at `at` (signed for temperature).
ThresholdLevels levelsAt(std::span<const std::uint8_t> bytes, std::size_t at, double scale, bool isSigned) {
    ThresholdLevels levels{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint16_t raw = wordAt(bytes, at + 2 * i);
        // The cast restores the sign: FF00 is -256 counts and so -1 °C, where the unsigned value
        // would give 255 °C.
        levels[i] = (isSigned ? static_cast<std::int16_t>(raw) : raw) / scale;
    }
    return levels;
}

constexpr std::uint8_t qsfpIdentifiers[] = {0x0C, 0x0D, 0x11};
constexpr std::size_t pageSize = 128;

}  // namespace

const char* moduleTypeName(ModuleType type) {
    switch (type) {
        case ModuleType::sfp:
            return "sfp";
        case ModuleType::qsfp:
            return "qsfp";
        case ModuleType::qsfpDd:
            return "qsfp-dd";
        case ModuleType::osfp:
            return "osfp";
    }
    // Answers for a value that no case names, so that control never runs off the end of the
    // function.
    return "sfp";
}

bool isCmis(ModuleType type) { return type == ModuleType::qsfpDd || type == ModuleType::osfp; }

// Bounds the loops over lanes. The arrays of ModuleReadings have 8 entries, so a larger count here
// would index past them.
std::size_t laneCount(ModuleType type) { return type == ModuleType::sfp ? 1 : isCmis(type) ? 8 : 4; }

bool isQsfpIdentifier(std::uint8_t identifier) {
    return std::find(std::begin(qsfpIdentifiers), std::end(qsfpIdentifiers), identifier) != std::end(qsfpIdentifiers);
}

bool isCmisIdentifier(std::uint8_t identifier) {
    return identifier == 0x18 || identifier == 0x19 || (identifier >= 0x1E && identifier < 0x40);
}

// Board 7 gets the serial BS0000007. A number of more than seven digits is kept whole; the size is
// compared first because the unsigned subtraction would wrap. A serial given in the setup stays as
// it is, the same for whichever board asks.
ModuleSetup forBoard(ModuleSetup setup, std::size_t board) {
    if (setup.serial.empty()) {
        std::string digits = std::to_string(board);
        setup.serial = "BS" + std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
    }
    return setup;
}

// The three sources exclude one another and are tried in order: CMIS, captured memory, built
// memory. For CMIS the pages of this class stay unused, and the methods that depend on the type
// ask cmis_ first. External calibration is honoured for a built SFP only.
ModuleModel::ModuleModel(const ModuleSetup& setup)
    : type_(setup.type),
      external_(setup.externalCalibration && setup.type == ModuleType::sfp),
      thresholds_(setup.thresholds),
      supplyWatts_(setup.supplyWatts),
      inrushMilliamps_(setup.inrushMilliamps),
      inrushSeconds_(setup.inrushMilliseconds / 1000.0),
      noise_(setup.noise) {
    state_.rxPowerMilliwatts = setup.rxPowerMilliwatts;
    if (isCmis(type_)) {
        ModuleSetup cmis = setup;
        if (setup.memory) cmis.image = setup.memory;  // the same layout
        cmis_ = std::make_unique<CmisModule>(cmis);
        return;
    }
    if (setup.memory) {
        // A frozen module shows its captured measurements and flags unchanged; its TX disable
        // bits, and a QSFP's selected page, still follow what was written.
        frozen_ = !setup.liveDiagnostics;
        takeMemory(*setup.memory);
        return;
    }
    if (type_ == ModuleType::sfp)
        buildSfp(setup);
    else
        buildQsfp(setup);
    if (setup.image) {
        // An image replaces a0_ alone: bytes it does not reach become 0, bytes past 256 are
        // ignored, and its checksums stand as given. The thresholds in A2h or page 03h remain
        // those just built.
        a0_.fill(0);
        std::copy_n(setup.image->begin(), std::min(setup.image->size(), a0_.size()), a0_.begin());
    }
}

// A captured memory: A0h and A2h, or the lower page and upper pages 00h and
// 03h. Its thresholds are the ones live diagnostics are flagged against; its
// TX disable bits are where the module starts.
void ModuleModel::takeMemory(const std::vector<std::uint8_t>& memory) {
    // A capture may be short: bytes past its end read as FFh.
    const auto at = [&](std::size_t i) -> std::uint8_t { return i < memory.size() ? memory[i] : 0xFF; };
    // The first byte of the capture decides the type, overriding the setup's. An empty capture, or
    // an identifier not in the QSFP list, makes an SFP.
    type_ = !memory.empty() && isQsfpIdentifier(memory[0]) ? ModuleType::qsfp : ModuleType::sfp;
    // From here on, thresholds and live readings are both handled as plain counts, without slope
    // or offset.
    external_ = false;
    for (std::size_t i = 0; i < a0_.size(); ++i) a0_[i] = at(i);
    if (type_ == ModuleType::sfp) {
        for (std::size_t i = 0; i < a2_.size(); ++i) a2_[i] = at(a0_.size() + i);
        const std::span<const std::uint8_t> a2 = a2_;
        thresholds_ = {levelsAt(a2, 0, countsPerCelsius, true), levelsAt(a2, 8, countsPerVolt, false),
                       levelsAt(a2, 16, countsPerMilliamp, false), levelsAt(a2, 24, countsPerMilliwatt, false),
                       levelsAt(a2, 32, countsPerMilliwatt, false)};
        softTxDisable_ = (a2_[110] & 0x40) != 0;
        return;
    }
    for (std::size_t i = 0; i < page03_.size(); ++i) page03_[i] = at(a0_.size() + i);
    const std::span<const std::uint8_t> page = page03_;
    // The page holds RX power at 48, before bias at 56 and TX power at 64, while the structure
    // takes bias, TX power, RX power; hence the offsets out of order.
    thresholds_ = {levelsAt(page, 0, countsPerCelsius, true), levelsAt(page, 16, countsPerVolt, false),
                   levelsAt(page, 56, countsPerMilliamp, false), levelsAt(page, 64, countsPerMilliwatt, false),
                   levelsAt(page, 48, countsPerMilliwatt, false)};
    qsfpTxDisable_ = a0_[86] & 0x0F;
}

ModuleModel::~ModuleModel() = default;

// An SFP spreads its memory over two device addresses. The other types have one and reach further
// pages through the page select byte.
std::vector<std::uint8_t> ModuleModel::addresses() const {
    if (type_ == ModuleType::sfp) return {0xA0, 0xA2};
    return {0xA0};
}

void ModuleModel::buildSfp(const ModuleSetup& setup) {
    std::span<std::uint8_t> a0 = a0_;
    a0[sfpPlaces.identifier] = 0x03;
    a0[1] = 0x04;                     // serial ID defined by the two-wire interface
    a0[sfpPlaces.connector] = 0x07;   // LC
    a0[sfpPlaces.compliance] = 0x10;  // 10GBASE-SR
    a0[sfpPlaces.encoding] = 0x06;    // 64B/66B
    a0[sfpPlaces.rate] = 103;         // 10.3 GBd
    a0[16] = 8;                       // OM2, 80 m
    a0[19] = 30;                      // OM3, 300 m
    fillIdentification(a0, sfpPlaces, setup, "BS-SFP-10G-SR");
    putWord(a0, sfpPlaces.wavelength, setup.wavelengthNm);
    // Covers bytes 0 to 62 inclusive, so whatever is set in that range has to be written above
    // this line. The second sum, over 64 to 94, likewise follows the diagnostics bytes.
    putSum(a0, 0, 62, 63, setup.badChecksum == ModuleChecksum::base);
    // Diagnostics implemented, received power as an average, calibrated inside or out.
    a0[sfpPlaces.diagnosticType] = external_ ? 0x58 : 0x68;
    a0[94] = 0x08;  // the diagnostics' revision; 0 would say there are none
    putSum(a0, 64, 94, 95, setup.badChecksum == ModuleChecksum::extended);

    // A2h: thresholds (in raw counts when calibrated outside), calibration, CC_DMI.
    std::span<std::uint8_t> a2 = a2_;
    // These three arrays share one index, which also gives the place in A2h: 8 bytes per quantity
    // and 2 per level. The high warning of TX power, quantity 3 and level 2, lands at 24 + 4 = 28.
    // RX power has no Linear because its calibration is a polynomial.
    const ThresholdLevels* levels[] = {&thresholds_.temperature, &thresholds_.supply, &thresholds_.bias,
                                       &thresholds_.txPower, &thresholds_.rxPower};
    const double scale[] = {countsPerCelsius, countsPerVolt, countsPerMilliamp, countsPerMilliwatt, countsPerMilliwatt};
    const Linear* calibrations[] = {&temperatureCalibration, &supplyCalibration, &biasCalibration, &txPowerCalibration,
                                    nullptr};
    for (std::size_t quantity = 0; quantity < 5; ++quantity)
        for (std::size_t level = 0; level < 4; ++level) {
            const double counts = (*levels[quantity])[level] * scale[quantity];
            const bool isSigned = quantity == 0;
            long stored = clampedCounts(counts, isSigned);
            if (external_)
                stored = calibrations[quantity] ? rawOf(*calibrations[quantity], counts, isSigned)
                                                : clampedCounts(counts / rxPowerSlope, false);
            putWord(a2, 8 * quantity + 2 * level, stored);
        }
    if (external_) {
        // With this factor of 2, a received power of 1 mW, which is 10000 counts, is stored as
        // 5000.
        putSingle(a2, 68, rxPowerSlope);  // Rx_PWR(4), (3), (2) and (0) stay 0
        for (const Linear* calibration : calibrations) {
            if (!calibration) continue;
            // In 8.8 fixed point a slope of 2.0 is 512 (0x0200) and 0.5 is 128 (0x0080). The
            // offset is a signed word, so -512 is stored as FE00.
            putWord(a2, calibration->at, std::lround(calibration->slope * 256));
            putWord(a2, calibration->at + 2, std::lround(calibration->offset));
        }
    } else {
        // Neutral constants, so that a reader who applies the calibration regardless gets the
        // stored values back.
        for (const Linear* calibration : calibrations)
            if (calibration) putWord(a2, calibration->at, 0x0100);  // slope 1, offset 0
        putSingle(a2, 68, 1.0f);
    }
    diagnosticsChecksumBad_ = setup.badChecksum == ModuleChecksum::diagnostics;
    // Sums the thresholds and the calibration, so it comes after both. The measurements start at
    // 96, outside the range, and render() can change them without a new sum.
    putSum(a2, 0, 94, 95, diagnosticsChecksumBad_);
}

void ModuleModel::buildQsfp(const ModuleSetup& setup) {
    std::span<std::uint8_t> bytes = a0_;
    bytes[0] = 0x11;  // QSFP28, in the lower page and upper page 00h alike
    bytes[qsfpPlaces.identifier] = 0x11;
    bytes[qsfpPlaces.connector] = 0x0C;   // MPO 1x12
    bytes[qsfpPlaces.compliance] = 0x80;  // byte 131 bit 7
    bytes[qsfpPlaces.encoding] = 0x05;
    bytes[qsfpPlaces.rate] = 0xFF;  // above 25.4 GBd: byte 222 has the rate
    bytes[222] = 103;               // 103 x 250 MBd = 25.75 GBd
    bytes[192] = 0x02;              // 100GBASE-SR4, which byte 131 bit 7 points to
    fillIdentification(bytes, qsfpPlaces, setup, "BS-QSFP28-SR4");
    // The unit is 0.05 nm: 850 nm is stored as 17000 (0x4268). Rounding matters because the
    // division by 0.05 is not exact in binary.
    putWord(bytes, qsfpPlaces.wavelength, std::lround(setup.wavelengthNm / 0.05));
    putWord(bytes, 188, std::lround(10 / 0.005));  // tolerance 10 nm
    bytes[190] = 70;                               // maximum case temperature
    putSum(bytes, 128, 190, 191, setup.badChecksum == ModuleChecksum::base);
    bytes[qsfpPlaces.diagnosticType] = 0x08;
    // Covers 192 to 222, so the serial, the date, the diagnostic type and the rate in byte 222
    // must be in place by now.
    putSum(bytes, 192, 222, 223, setup.badChecksum == ModuleChecksum::extended);

    // Upper page 03h: thresholds, as the page numbers them less 128.
    const std::pair<std::size_t, const ThresholdLevels*> places[] = {{0, &thresholds_.temperature},
                                                                     {16, &thresholds_.supply},
                                                                     {48, &thresholds_.rxPower},
                                                                     {56, &thresholds_.bias},
                                                                     {64, &thresholds_.txPower}};
    // Follows the order of places, where RX power comes third, and not that of the SFP's tables.
    const double scale[] = {countsPerCelsius, countsPerVolt, countsPerMilliwatt, countsPerMilliamp, countsPerMilliwatt};
    for (std::size_t quantity = 0; quantity < 5; ++quantity)
        for (std::size_t level = 0; level < 4; ++level)
            putWord(page03_, places[quantity].first + 2 * level,
                    clampedCounts((*places[quantity].second)[level] * scale[quantity], quantity == 0));
}

bool ModuleModel::laneDisabled(std::size_t lane) const {
    if (cmis_) return cmis_->laneDisabled(lane);
    // An SFP has one bit, whatever the lane. A QSFP has one bit per lane: 0x05 switches off lanes
    // 0 and 2.
    return type_ == ModuleType::sfp ? softTxDisable_ : (qsfpTxDisable_ >> lane & 1) != 0;
}

bool ModuleModel::txDisabled() const {
    // One disabled lane is enough for true, even when the others still transmit.
    for (std::size_t lane = 0; lane < laneCount(type_); ++lane)
        if (laneDisabled(lane)) return true;
    return false;
}

double ModuleModel::watts(double seconds) const {
    if (cmis_) return cmis_->watts(seconds);
    // Only a module with a single lane draws half when disabled; a QSFP draws its full power even
    // with lanes switched off.
    return txDisabled() && laneCount(type_) == 1 ? supplyWatts_ / 2 : supplyWatts_;
}

double ModuleModel::inrushMilliamps(double sincePowerUp) const {
    // Besides skipping a module without inrush, this keeps a time constant of 0 out of the
    // division below, and a negative time from giving more than the peak.
    if (inrushMilliamps_ <= 0 || inrushSeconds_ <= 0 || sincePowerUp < 0) return 0;
    // Decays exponentially: a peak of 1000 mA with a constant of 2 ms is down to about 368 mA
    // after 2 ms.
    return inrushMilliamps_ * std::exp(-sincePowerUp / inrushSeconds_);
}

bool ModuleModel::upsetByNoise(const ModuleInputs& inputs) const {
    // A limit of 0 mV turns the effect off. The noise must exceed the limit, while both ends of
    // the frequency band count as inside.
    return noise_.aboveMillivolts > 0 && inputs.supplyVolts > 0 && inputs.noiseMillivolts > noise_.aboveMillivolts &&
           inputs.noiseHertz >= noise_.lowHertz && inputs.noiseHertz <= noise_.highHertz;
}

ModuleState ModuleModel::conditions(const ModuleInputs& inputs) const {
    // Works on a copy, so a loss of signal caused by noise ends with the noise and state_ keeps
    // what was set.
    ModuleState shown = state_;
    if (noise_.effect == NoiseEffect::rxLos && upsetByNoise(inputs)) shown.rxLos = true;
    return shown;
}

ModuleReadings ModuleModel::measure(const ModuleInputs& inputs) const {
    const ModuleState state = conditions(inputs);
    const bool upset = upsetByNoise(inputs);
    // A receiver that noise upsets: its power falls by the factor, or into the low warning band.
    const auto received = [&](double milliwatts) {
        // For the rxLos effect conditions() has already raised the loss, and the lanes below then
        // get no received power at all.
        if (!upset || noise_.effect == NoiseEffect::rxLos) return milliwatts;
        if (noise_.effect == NoiseEffect::rxPower) return milliwatts * noise_.rxPowerFactor;
        // Halfway between the low alarm and the low warning level: with 0.1 and 0.2 mW it gives
        // 0.15 mW, which raises the warning but not the alarm.
        return (thresholds_.rxPower[1] + thresholds_.rxPower[3]) / 2;
    };
    ModuleReadings readings;
    const bool powered = inputs.supplyVolts > 0;
    // A temperature set in the state wins over the board's. Either way it is reported without
    // supply too, unlike bias and power.
    readings.temperature = state.temperature.value_or(inputs.boardCelsius) + 0.1 * inputs.noise[0];
    readings.supply = inputs.supplyVolts;
    // A CMIS module's transmitters are on in ModuleReady alone.
    const bool transmitting = !cmis_ || cmis_->state(inputs.seconds) == CmisState::ready;
    for (std::size_t lane = 0; lane < laneCount(type_); ++lane) {
        // Lane 3 reads 6 % above lane 0. The noise factors are the same for the whole module, so
        // lanes keep their ratio.
        const double laneShare = 1 + 0.02 * static_cast<double>(lane);
        if (powered && transmitting && !laneDisabled(lane))
            readings.bias[lane] = inputs.loadMilliamps * biasPerLoad * laneShare * (1 + 0.01 * inputs.noise[1]);
        // TX power is derived from the bias set just above, so a disabled lane goes dark as well.
        // A TX fault takes away the light but leaves the bias.
        if (!state.txFault)
            readings.txPower[lane] = readings.bias[lane] * milliwattsPerMilliamp * (1 + 0.01 * inputs.noise[2]);
        if (powered && !state.rxLos)
            readings.rxPower[lane] = received(state.rxPowerMilliwatts * laneShare * (1 + 0.01 * inputs.noise[3]));
    }
    return readings;
}

void ModuleModel::renderSfpDiagnostics(std::span<std::uint8_t> a2, const ModuleReadings& r,
                                       const ModuleState& shown) const {
    const auto put = [&](std::size_t at, const Linear& calibration, double counts, bool isSigned) {
        // The stored value passes through the inverse calibration, while the flags further down
        // compare the real values with the thresholds.
        putWord(a2, at, external_ ? rawOf(calibration, counts, isSigned) : clampedCounts(counts, isSigned));
    };
    put(96, temperatureCalibration, r.temperature * countsPerCelsius, true);
    put(98, supplyCalibration, r.supply * countsPerVolt, false);
    put(100, biasCalibration, r.bias[0] * countsPerMilliamp, false);
    put(102, txPowerCalibration, r.txPower[0] * countsPerMilliwatt, false);
    const double rxCounts = r.rxPower[0] * countsPerMilliwatt;
    putWord(a2, 104, clampedCounts(external_ ? rxCounts / rxPowerSlope : rxCounts, false));
    a2[110] =
        static_cast<std::uint8_t>((softTxDisable_ ? 0x40 : 0) | (shown.txFault ? 0x04 : 0) | (shown.rxLos ? 0x02 : 0));
    // Alarm and warning words: two bits per quantity from bit 15 down.
    const double values[] = {r.temperature, r.supply, r.bias[0], r.txPower[0], r.rxPower[0]};
    const ThresholdLevels* levels[] = {&thresholds_.temperature, &thresholds_.supply, &thresholds_.bias,
                                       &thresholds_.txPower, &thresholds_.rxPower};
    unsigned alarms = 0, warnings = 0;
    for (std::size_t q = 0; q < 5; ++q) {
        // A supply below both low levels gives the nibble 5. Its upper half, 1, goes to the alarms
        // and its lower half, 1, to the warnings, each shifted by 12, so both words hold 0x1000.
        const unsigned nibble = flagNibble(values[q], *levels[q]);
        const unsigned shift = 14 - 2 * static_cast<unsigned>(q);
        alarms |= (nibble >> 2 & 3u) << shift;
        warnings |= (nibble & 3u) << shift;
    }
    putWord(a2, 112, alarms);
    putWord(a2, 116, warnings);
}

void ModuleModel::renderQsfpDiagnostics(std::span<std::uint8_t> lower, const ModuleReadings& r,
                                        const ModuleState& shown) const {
    // The state has one loss and one fault for the whole module, so all four lane bits are set
    // together.
    lower[3] = shown.rxLos ? 0x0F : 0;
    lower[4] = shown.txFault ? 0x0F : 0;
    lower[6] = static_cast<std::uint8_t>(flagNibble(r.temperature, thresholds_.temperature) << 4);
    lower[7] = static_cast<std::uint8_t>(flagNibble(r.supply, thresholds_.supply) << 4);
    putWord(lower, 22, clampedCounts(r.temperature * countsPerCelsius, true));
    putWord(lower, 26, clampedCounts(r.supply * countsPerVolt, false));
    const std::tuple<std::size_t, std::size_t, const std::array<double, 8>*, const ThresholdLevels*, double> lanes[] = {
        {34, 9, &r.rxPower, &thresholds_.rxPower, countsPerMilliwatt},
        {42, 11, &r.bias, &thresholds_.bias, countsPerMilliamp},
        {50, 13, &r.txPower, &thresholds_.txPower, countsPerMilliwatt},
    };
    for (const auto& [values, flags, readings, levels, scale] : lanes) {
        // The nibbles are OR-ed in below, and the bytes still hold what was copied from a0_, so
        // they are cleared first.
        lower[flags] = lower[flags + 1] = 0;
        for (std::size_t lane = 0; lane < 4; ++lane) {
            putWord(lower, values + 2 * lane, clampedCounts((*readings)[lane] * scale, false));
            const unsigned nibble = flagNibble((*readings)[lane], *levels);
            // Two lanes share a byte, the even one in the upper half: lane 2 goes to the upper
            // half of the second byte.
            lower[flags + lane / 2] |= static_cast<std::uint8_t>(lane % 2 == 0 ? nibble << 4 : nibble);
        }
    }
}

void ModuleModel::render(std::uint8_t address, std::array<std::uint8_t, 256>& memory, const ModuleInputs& inputs) {
    // absorb() is given no time and passes this one on to the CMIS module, so it must be set
    // before any return.
    renderedAt_ = inputs.seconds;
    if (cmis_) {
        cmis_->render(memory, measure(inputs), conditions(inputs), inputs.seconds);
        return;
    }
    if (type_ == ModuleType::sfp) {
        if (address == 0xA0) {
            memory = a0_;
            return;
        }
        memory = a2_;
        // Byte 110 is the one captured byte that changes: bit 6 follows the last TX disable
        // written, and the other bits stay.
        if (frozen_)
            memory[110] = static_cast<std::uint8_t>((a2_[110] & ~0x40) | (softTxDisable_ ? 0x40 : 0));
        else
            renderSfpDiagnostics(memory, measure(inputs), conditions(inputs));
        return;
    }
    // QSFP: the lower page, then the upper page selected; flat memory has page 00h alone.
    const bool flat = (a0_[2] & 0x04) != 0;
    // Flat memory ignores the selection for the upper half, though byte 127 still reports the page
    // that was written.
    const std::uint8_t page = flat ? 0 : selectedPage_;
    std::copy_n(a0_.begin(), pageSize, memory.begin());
    // The upper half is page 00h or 03h; any other page reads as zeros.
    if (page == 0)
        std::copy_n(a0_.begin() + pageSize, pageSize, memory.begin() + pageSize);
    else if (page == 0x03)
        std::copy(page03_.begin(), page03_.end(), memory.begin() + pageSize);
    else
        std::fill(memory.begin() + pageSize, memory.end(), 0);
    const std::span<std::uint8_t> lower = std::span(memory).first(pageSize);
    if (!frozen_) renderQsfpDiagnostics(lower, measure(inputs), conditions(inputs));
    // The lower half of the byte holds the live disable bits and the upper half comes from the
    // stored page. The live bits never go into a0_, so they have to be laid over it on each
    // render.
    lower[86] = static_cast<std::uint8_t>((a0_[86] & 0xF0) | qsfpTxDisable_);
    lower[127] = selectedPage_;
}

void ModuleModel::supplySwitched(double seconds) {
    // The other types keep their TX disable bits and selected page through a switch of the supply.
    if (cmis_) cmis_->powerCycle(seconds);
}

void ModuleModel::noteRead(std::uint8_t, std::uint8_t offset, std::size_t count) {
    if (cmis_) cmis_->noteRead(offset, count);
}

// The counterpart of render(): out of a whole memory it keeps only the fields a host may write. A
// change to another byte is dropped, and the next render shows the stored value again.
void ModuleModel::absorb(std::uint8_t address, const std::array<std::uint8_t, 256>& memory) {
    if (cmis_) {
        cmis_->absorb(memory, renderedAt_);
        return;
    }
    if (type_ == ModuleType::qsfp) {
        // The new page shows from the next render on. The upper half of this memory is not stored,
        // so it does not matter which page it was rendered from.
        selectedPage_ = memory[127];
        qsfpTxDisable_ = memory[86] & 0x0F;
        return;
    }
    if (address != 0xA2) return;  // A0h is read-only
    softTxDisable_ = (memory[110] & 0x40) != 0;
    // Bytes 128 to 247 are kept and 248 to 255 are not. Bytes 0 to 127 are not copied either, so
    // the thresholds and their checksum stay as they are.
    std::copy(memory.begin() + 128, memory.begin() + 248, a2_.begin() + 128);  // the user EEPROM
}

}  // namespace boardsim

/*
 * Simulates the memory and power states of a CMIS optical module. The constructor fills the lower
 * page and the upper pages either from the setup's fields or from a captured image, and keeps a
 * few of those bytes for later power cycles. After that, host writes come in through absorb and
 * host reads through noteRead, while render settles the state for the given time, latches flags
 * and writes the 256 bytes that the host sees. No timer runs: the caller passes the time in
 * seconds, and state works out from it whether a power-up has ended.
 */
#include "boardsim/cmis_module.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "boardsim/module_bytes.h"

namespace boardsim {
namespace {

using namespace modulebytes;

constexpr std::uint8_t lowPowerRequest = 0x10;   // byte 26 bit 4, LowPwrRequestSW
constexpr std::uint8_t softwareReset = 0x08;     // byte 26 bit 3
// absorb takes only these two bits from a written byte 26, so a written reset bit acts once and is
// never stored.
constexpr std::uint8_t writableControls = 0x50;  // LowPwrAllowRequestHW and LowPwrRequestSW
constexpr std::uint8_t tecRunaway = 1;           // byte 41 in ModuleFault

// Where the latched flags are: lower page bytes 8 and 9, page 11h's.
constexpr std::uint8_t lowerFlags[] = {8, 9};
constexpr std::uint8_t laneFlags[] = {135, 136, 137, 139, 140, 141, 142, 143, 144,
                                      145, 146, 147, 148, 149, 150, 151, 152};

constexpr std::uint8_t dataPathDeactivated = 1;
constexpr std::uint8_t dataPathActivated = 4;

// Power classes 1 to 7 at most, W; class 8 gives its maximum in byte 201.
constexpr double classWatts[] = {1.5, 3.5, 7, 8, 10, 12, 14};
constexpr double lowPowerWatts = 1.0;  // within class 1, as ModuleLowPwr must be

// From flagNibble's order to CMIS's: bits 0-3 high alarm, low alarm, high warning, low warning.
unsigned cmisOrder(unsigned nibble) {
    // Reverses the four bits: 0b1000 becomes 0b0001, and 0b1010 becomes 0b0101.
    return (nibble >> 3 & 1u) | (nibble >> 2 & 1u) << 1 | (nibble >> 1 & 1u) << 2 | (nibble & 1u) << 3;
}

bool isFlag(std::size_t offset) {
    const auto is = [&](const auto& list) {
        return std::find(std::begin(list), std::end(list), offset) != std::end(list);
    };
    // Looks at the offset alone. For offsets from 128 up the caller must also check that page 11h
    // of bank 0 is shown.
    return offset < 128 ? is(lowerFlags) : is(laneFlags);
}

}  // namespace

CmisModule::CmisModule(const ModuleSetup& setup)
    : thresholds_(setup.thresholds), powerUpSeconds_(setup.powerUpMilliseconds / 1000.0) {
    if (setup.image)
        load(*setup.image);
    else
        build(setup);
    // Must follow build or load, which fill the pages. Where an image has no page 10h, lanePage
    // gives zeros: no output disabled.
    powerOnOutputDisable_ = lanePage(0x10)[130 - 128];
    powerOnState_ = settled_;
    std::copy_n(lanePage(0x11).begin(), powerOnDataPath_.size(), powerOnDataPath_.begin());
}

void CmisModule::build(const ModuleSetup& setup) {
    const bool osfp = setup.type == ModuleType::osfp;
    lower_[0] = osfp ? 0x19 : 0x18;
    lower_[1] = 0x50;  // CMIS 5.0
    lower_[26] = lowPowerRequest;
    lower_[85] = 0x01;  // multimode fibre
    // One application: 400GAUI-8 C2M (host code 0x11) on 400GBASE-SR8 (media code 0x10), 8 lanes each.
    const std::uint8_t application[] = {0x11, 0x10, 0x88, 0x01};
    std::copy(std::begin(application), std::end(application), lower_.begin() + 86);
    lower_[90] = 0xFF;  // the end of the list
    // Needs lower_[0] set above, since page 00h repeats the identifier in its first byte.
    buildIdentification(setup, osfp);
    buildAdvertising(setup);
    buildThresholds();
    // Naming a page is enough to create it, filled with zeros. powerCycle only looks page 10h up,
    // so without this line it would find nothing to reset until a host write created the page.
    page(0x10);
    page(0x11);
}

// Page 00h: what the module is.
void CmisModule::buildIdentification(const ModuleSetup& setup, bool osfp) {
    std::array<std::uint8_t, 256> page00{};  // offsets as the memory numbers them
    page00[128] = lower_[0];
    putText(page00, 129, 16, setup.vendor);
    std::copy(setup.oui.begin(), setup.oui.end(), page00.begin() + 145);
    putText(page00, 148, 16,
            setup.partNumber.empty() ? (osfp ? "BS-OSFP-800G-SR8" : "BS-QDD-400G-SR8") : setup.partNumber);
    putText(page00, 164, 2, setup.revision);
    putText(page00, 166, 16, setup.serial);
    putText(page00, 182, 8, setup.date);
    putText(page00, 190, 10, "BSCLEI0001");
    const unsigned powerClass = std::clamp(setup.powerClass, 1u, 8u);
    // The class sits in bits 7-5, counted from 0: class 4 gives 3 << 5 = 0x60. The clamp also
    // keeps the index into classWatts in range.
    page00[200] = static_cast<std::uint8_t>((powerClass - 1) << 5);
    // In quarter watts: class 4 gives 4 * 8 = 32, class 8 gives 4 * 16 = 64. watts turns it back
    // with 0.25.
    page00[201] = static_cast<std::uint8_t>(4 * (powerClass == 8 ? 16 : classWatts[powerClass - 1]));
    page00[203] = 0x28;  // MPO 1x16
    page00[212] = 0x00;  // 850 nm VCSEL
    // The sum comes last because it covers the bytes set above.
    putSum(page00, 128, 221, 222, setup.badChecksum == ModuleChecksum::base);
    std::copy_n(page00.begin() + 128, 128, page(0x00).begin());
}

// Page 01h: revisions, lengths, wavelength and the monitors implemented.
void CmisModule::buildAdvertising(const ModuleSetup& setup) {
    std::array<std::uint8_t, 256> page01{};
    page01[128] = 1;   // firmware 1.0
    page01[130] = 1;   // hardware 1.0
    page01[134] = 50;  // OM4, 100 m
    page01[135] = 35;  // OM3, 70 m
    // In steps of 0.05 nm: 850 nm becomes 17000. A 16-bit word holds up to 3276 nm this way.
    putWord(page01, 138, std::lround(setup.wavelengthNm / 0.05));
    putWord(page01, 140, std::lround(10 / 0.005));  // tolerance 10 nm
    page01[151] = 0x10;                             // received power as an average
    page01[159] = 0x03;                             // temperature and supply monitored
    page01[160] = 0x07;                             // TX bias, TX power and RX power per lane; bias multiplier 1
    putSum(page01, 130, 254, 255, setup.badChecksum == ModuleChecksum::extended);
    std::copy_n(page01.begin() + 128, 128, page(0x01).begin());
}

// Page 02h: the alarm and warning levels.
void CmisModule::buildThresholds() {
    std::array<std::uint8_t, 256> page02{};
    const std::tuple<std::size_t, const ThresholdLevels*, double> places[] = {
        {128, &thresholds_.temperature, countsPerCelsius},
        {136, &thresholds_.supply, countsPerVolt},
        {176, &thresholds_.txPower, countsPerMilliwatt},
        {184, &thresholds_.bias, countsPerMilliamp},
        {192, &thresholds_.rxPower, countsPerMilliwatt}};
    // Each quantity has four words in the order of ThresholdLevels: the high warning of the
    // supply, level 2, lands at 136 + 4 = 140. Only the temperature, at 128, is signed.
    for (const auto& [at, levels, scale] : places)
        for (std::size_t level = 0; level < 4; ++level)
            putWord(page02, at + 2 * level, clampedCounts((*levels)[level] * scale, at == 128));
    putSum(page02, 128, 254, 255, false);
    std::copy_n(page02.begin() + 128, 128, page(0x02).begin());
}

// The image's pages stand as they are; its flags are conditions that hold
// for good, so they show again after every read clears them.
void CmisModule::load(std::span<const std::uint8_t> image) {
    fromImage_ = true;
    std::copy_n(image.begin(), std::min<std::size_t>(image.size(), 128), lower_.begin());
    // As the decoder's images hold them: the lower page, then these upper pages.
    constexpr std::uint8_t imagePages[] = {0x00, 0x01, 0x02, 0x10, 0x11};
    // A short image is fine: 300 bytes fill the lower page, page 00h and the first 44 bytes of
    // page 01h, whose rest stays zero.
    for (std::size_t at = 128, i = 0; at < image.size() && i < std::size(imagePages); at += 128, ++i) {
        Page& upper = page(imagePages[i]);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(image.size() - at, 128),
                    upper.begin());
    }
    // With a lower page alone, page 00h still exists and reads as zeros.
    if (pages_.empty()) page(0x00);
    flat_ = (lower_[2] & 0x80) != 0;
    // Moved out, not copied: lower_ keeps zeros at the flag offsets, and latch brings the bits
    // back at each render.
    for (const std::uint8_t at : lowerFlags) imageFlags_[at] = std::exchange(lower_[at], 0);
    if (auto lanes = pages_.find(0x11); lanes != pages_.end())
        for (const std::uint8_t at : laneFlags) imageFlags_[at] = std::exchange(lanes->second[at - 128], 0);
    // The state is in bits 3-1: 0x07 gives 3, ready. Any other state, such as powering up or
    // fault, settles as low power.
    const auto stated = static_cast<CmisState>(lower_[3] >> 1 & 7);
    settled_ = stated == CmisState::ready ? CmisState::ready : CmisState::lowPower;
    shown_ = settled_;
    dataPathFollows_ = false;
    // Matches bank_ and page_, which start at 0 whatever page the image was captured on.
    lower_[126] = lower_[127] = 0;
}

const CmisModule::Page& CmisModule::lanePage(std::uint8_t number) const {
    // A shared page of zeros, so that const callers can read a page the module lacks without
    // adding it to the map.
    static const Page none{};
    const auto found = pages_.find(number);
    return found == pages_.end() ? none : found->second;
}

CmisState CmisModule::state(double seconds) const {
    if (faulted_) return CmisState::fault;
    // settled_ says ready from the moment the host asks. With a power-up time of 2000 ms and a
    // request at 10 s, the state is poweringUp until 12 s.
    if (settled_ == CmisState::ready && seconds < readyAt_) return CmisState::poweringUp;
    return settled_;
}

double CmisModule::watts(double seconds) const {
    if (state(seconds) != CmisState::ready) return lowPowerWatts;
    const auto found = pages_.find(0x00);
    if (found == pages_.end()) return lowPowerWatts;
    const unsigned powerClass = found->second[200 - 128] >> 5;
    const double maximum = found->second[201 - 128] * 0.25;
    // Class 8, index 7, has no entry in classWatts, so its byte 201 counts even when it is 0 and
    // the low-power limit then applies.
    return powerClass < 7 && maximum == 0 ? classWatts[powerClass] : std::max(maximum, lowPowerWatts);
}

// The pages and shown_ stay as they are, so the next render still latches a state change if the
// module was not in low power before.
void CmisModule::plugIn(double seconds) {
    faulted_ = false;
    lower_[26] = static_cast<std::uint8_t>((lower_[26] & ~writableControls) | lowPowerRequest);
    settled_ = CmisState::lowPower;
    readyAt_ = seconds;
    bank_ = page_ = 0;
    latched_.fill(0);
}

// plugIn comes first because it sets low power; the stored state then replaces it. It also sets
// readyAt_ to now, so an image that was ready is ready at once.
void CmisModule::powerCycle(double seconds) {
    plugIn(seconds);
    settled_ = powerOnState_;
    // Entering the first state from power-on is no state change the host is told of.
    shown_ = settled_;
    dataPathFollows_ = !fromImage_;
    if (fromImage_) std::copy(powerOnDataPath_.begin(), powerOnDataPath_.end(), page(0x11).begin());
    if (const auto lanes = pages_.find(0x10); lanes != pages_.end()) lanes->second[130 - 128] = powerOnOutputDisable_;
}

void CmisModule::setFault(bool fault, double seconds) {
    // Without this check a repeated "no fault" would reset a running module.
    if (fault == faulted_) return;
    faulted_ = fault;
    if (!fault) plugIn(seconds);  // a module leaves ModuleFault only through a reset
}

void CmisModule::absorb(const std::array<std::uint8_t, 256>& memory, double seconds) {
    // Upper bytes belong to the page shown when the write came.
    if (page_ == 0x10 && bank_ == 0) page(0x10)[130 - 128] = memory[130];
    // A reset wins over everything else in the same write: the power bits and page select beside
    // it are dropped, and plugIn selects page 0.
    if (memory[26] & softwareReset) {
        plugIn(seconds);
        return;
    }
    const bool wasLow = (lower_[26] & lowPowerRequest) != 0;
    lower_[26] = static_cast<std::uint8_t>((lower_[26] & ~writableControls) | (memory[26] & writableControls));
    const bool askedLow = (lower_[26] & lowPowerRequest) != 0;
    // Only the change from set to clear starts a power-up. Writing a clear bit again does not move
    // readyAt_, so the wait does not begin anew.
    if (!faulted_ && wasLow && !askedLow) {
        settled_ = CmisState::ready;
        readyAt_ = seconds + powerUpSeconds_;
    } else if (!faulted_ && askedLow) {
        // Also cancels a power-up still under way, since readyAt_ counts only while settled_ is
        // ready.
        settled_ = CmisState::lowPower;
    }
    // A flat memory has page 00h alone: its page select does not take.
    if (!flat_) {
        bank_ = memory[126];
        page_ = memory[127];
    }
}

void CmisModule::noteRead(std::uint8_t offset, std::size_t count) {
    const bool lanePageShown = page_ == 0x11 && bank_ == 0;
    // A count of 0 is taken as one byte, and offsets wrap past 255: 4 bytes from 254 touch 254,
    // 255, 0 and 1.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        const std::size_t at = (offset + i) % 256;
        if (at < 128 || lanePageShown) latched_[at] = 0;
    }
}

void CmisModule::latch(const ModuleReadings& now, const ModuleState& conditions, CmisState state) {
    for (std::size_t at = 0; at < imageFlags_.size(); ++at) latched_[at] |= imageFlags_[at];
    // Needs shown_ from the render before, so render updates it only after this call.
    if (state != shown_) latched_[8] |= 1;  // module state changed
    if (fromImage_) return;
    latched_[9] |= static_cast<std::uint8_t>(cmisOrder(flagNibble(now.temperature, thresholds_.temperature)) |
                                             cmisOrder(flagNibble(now.supply, thresholds_.supply)) << 4);
    if (conditions.txFault && state == CmisState::ready) latched_[135] = 0xFF;
    if (conditions.rxLos) latched_[147] = 0xFF;
    // Each offset is the first of four bytes, one per level, with a bit per lane: a low alarm of
    // the TX power on lane 2 sets 0x04 in byte 140.
    const std::tuple<std::size_t, const std::array<double, 8>*, const ThresholdLevels*, bool> quantities[] = {
        {139, &now.txPower, &thresholds_.txPower, true},
        {143, &now.bias, &thresholds_.bias, true},
        {149, &now.rxPower, &thresholds_.rxPower, false}};
    for (const auto& [at, values, levels, transmitter] : quantities) {
        if (transmitter && state != CmisState::ready) continue;  // a lane that is off raises no flags
        for (std::size_t lane = 0; lane < 8; ++lane) {
            if (transmitter && laneDisabled(lane)) continue;
            const unsigned nibble = cmisOrder(flagNibble((*values)[lane], *levels));
            for (std::size_t level = 0; level < 4; ++level)
                if (nibble >> level & 1) latched_[at + level] |= static_cast<std::uint8_t>(1u << lane);
        }
    }
}

void CmisModule::showReadings(const ModuleReadings& now) {
    putWord(lower_, 14, clampedCounts(now.temperature * countsPerCelsius, true));
    putWord(lower_, 16, clampedCounts(now.supply * countsPerVolt, false));
    Page& lanes = page(0x11);  // offsets less 128
    for (std::size_t lane = 0; lane < 8; ++lane) {
        putWord(lanes, 154 - 128 + 2 * lane, clampedCounts(now.txPower[lane] * countsPerMilliwatt, false));
        putWord(lanes, 170 - 128 + 2 * lane, clampedCounts(now.bias[lane] * countsPerMilliamp, false));
        putWord(lanes, 186 - 128 + 2 * lane, clampedCounts(now.rxPower[lane] * countsPerMilliwatt, false));
    }
}

void CmisModule::render(std::array<std::uint8_t, 256>& memory, const ModuleReadings& now, const ModuleState& conditions,
                        double seconds) {
    // Comes before the state is worked out, as a cleared fault resets the module.
    if (conditions.fault != faulted_) setFault(conditions.fault, seconds);
    const CmisState current = state(seconds);
    if (current != shown_) dataPathFollows_ = true;
    if (dataPathFollows_) {
        const std::uint8_t dataPath = current == CmisState::ready ? dataPathActivated : dataPathDeactivated;
        // Each byte holds two lanes, one per nibble: 0x44 when activated, 0x11 when not.
        for (std::size_t at = 0; at < 4; ++at) page(0x11)[at] = static_cast<std::uint8_t>(dataPath << 4 | dataPath);
    }
    if (!fromImage_) showReadings(now);
    latch(now, conditions, current);
    shown_ = current;

    std::copy(lower_.begin(), lower_.end(), memory.begin());
    const bool pending = std::any_of(latched_.begin(), latched_.end(), [](std::uint8_t bits) { return bits != 0; });
    // Bit 0 is clear while a flag is pending: ready reads 0x07 with no flags and 0x06 with some.
    memory[3] = static_cast<std::uint8_t>(static_cast<unsigned>(current) << 1 | (pending ? 0 : 1));
    memory[41] = faulted_ ? tecRunaway : 0;
    memory[126] = bank_;
    memory[127] = page_;
    // Pages below 10h are the same in every bank; the lane pages exist for bank 0 only, and others
    // read as zeros.
    const bool shown = page_ < 0x10 || bank_ == 0;
    const auto found = shown ? pages_.find(page_) : pages_.end();
    if (found == pages_.end())
        std::fill(memory.begin() + 128, memory.end(), 0);
    else
        std::copy(found->second.begin(), found->second.end(), memory.begin() + 128);
    // Laid over the copied pages last, because the pages themselves do not hold the latched bits.
    for (std::size_t at = 0; at < 256; ++at)
        if (isFlag(at) && (at < 128 || (page_ == 0x11 && bank_ == 0))) memory[at] = latched_[at];
}

}  // namespace boardsim

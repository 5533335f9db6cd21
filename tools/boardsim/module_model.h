// The plug-in module that a board may carry: an SFP (identification at 0xA0,
// diagnostics at 0xA2), a QSFP (0xA0, a lower page and upper pages 00h and
// 03h behind the page select at byte 127) or a CMIS module, QSFP-DD or OSFP
// (boardsim/cmis_module.h). Its diagnostics follow the board: the supply the
// board gives it, the board's temperature and load. A module may also be a
// captured memory image, served as it was read or with live diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

enum class ModuleType { sfp, qsfp, qsfpDd, osfp };

// Its name in configuration files and on the control endpoint.
const char* moduleTypeName(ModuleType type);
bool isCmis(ModuleType type);
// Lanes: 1 on an SFP, 4 on a QSFP, 8 on a CMIS module.
std::size_t laneCount(ModuleType type);

class CmisModule;
enum class ModuleChecksum { none, base, extended, diagnostics };

// Four levels of one quantity: high alarm, low alarm, high warning, low warning.
using ThresholdLevels = std::array<double, 4>;

// The quantities' thresholds in °C, V, mA and mW.
struct ModuleThresholds {
    ThresholdLevels temperature{80, -10, 75, -5};
    ThresholdLevels supply{3.6, 3.0, 3.5, 3.1};
    ThresholdLevels bias{15, 1, 12, 2};
    ThresholdLevels txPower{1.5, 0.05, 1.2, 0.1};
    ThresholdLevels rxPower{1.5, 0.01, 1.2, 0.02};
};

// How a module copes with noise on its supply: noise of more than
// `aboveMillivolts` at a frequency within the band upsets its receiver.
enum class NoiseEffect { rxLos, warning, rxPower };
struct NoiseSensitivity {
    double aboveMillivolts = 0;  // 0: the module ignores noise
    double lowHertz = 0;
    double highHertz = 4294967295.0;
    // rxLos: the receiver loses its signal; warning: RX power sags into its
    // low warning band (between the low alarm and low warning levels);
    // rxPower: RX power falls to `rxPowerFactor` of itself.
    NoiseEffect effect = NoiseEffect::rxLos;
    double rxPowerFactor = 0.1;
};

// A module as the configuration describes it.
struct ModuleSetup {
    ModuleType type = ModuleType::sfp;
    std::string vendor = "BOARDSIM";
    std::array<std::uint8_t, 3> oui{0x00, 0x00, 0x00};
    std::string partNumber{};  // empty: BS-SFP-10G-SR or BS-QSFP28-SR4
    std::string revision = "A";
    std::string serial{};         // empty: "BS" and the board's index in 7 digits (forBoard)
    std::string date = "261225";  // YYMMDD
    std::uint16_t wavelengthNm = 850;
    bool externalCalibration = false;  // SFP only
    ModuleThresholds thresholds{};
    ModuleChecksum badChecksum = ModuleChecksum::none;  // CMIS: base page 00h, extended page 01h
    double rxPowerMilliwatts = 0.5;                     // what reaches its receiver
    // CMIS: from LowPwrRequestSW cleared to ModuleReady, and the power class
    // (1 to 8), whose maximum the module draws once it is ready.
    unsigned powerUpMilliseconds = 100;
    unsigned powerClass = 5;
    // SFP and QSFP: what it draws from the supply in W with its transmitters
    // on; with every one disabled, half of it. 0 draws nothing.
    double supplyWatts = 0;
    // Every module: the current that charges its capacitors when the supply
    // is switched on, from this peak in mA falling by e every inrushMilliseconds.
    double inrushMilliamps = 0;
    double inrushMilliseconds = 2;
    NoiseSensitivity noise{};
    // In place of the generated identification: SFP A0h, or a QSFP's lower
    // page and upper page 00h, up to 256 bytes (the rest zero). A CMIS
    // module's memory as the decoder's images hold it: the lower page, then
    // upper pages 00h, 01h, 02h, 10h and 11h (bank 0), as far as it goes.
    std::shared_ptr<const std::vector<std::uint8_t>> image{};
    // In place of everything above: a memory image as `boardctl module dump
    // --image` writes it (an SFP's A0h then A2h, 256 bytes each; a QSFP's
    // lower page and upper pages 00h and 03h, 128 bytes each; a CMIS
    // module's as `image` above), its type from its identifier. Bytes it
    // lacks read 0xFF (a CMIS module's: 0).
    std::shared_ptr<const std::vector<std::uint8_t>> memory{};
    // A memory image's diagnostics: as captured, or following the board (in
    // its bytes, against the image's own thresholds).
    bool liveDiagnostics = false;
};

// The setup of board `board`'s module: its serial, when not given, tells the
// boards apart.
ModuleSetup forBoard(ModuleSetup setup, std::size_t board);

// Whether an identifier (byte 0) is that of a QSFP this model serves.
bool isQsfpIdentifier(std::uint8_t identifier);
// Whether it is a CMIS module's: QSFP-DD 0x18, OSFP 0x19, QSFP112 and later from 0x1E to 0x3F.
bool isCmisIdentifier(std::uint8_t identifier);

// What the control endpoint changes while the board runs.
struct ModuleState {
    bool present = true;
    std::optional<double> temperature{};  // °C; none: the board's own
    bool txFault = false;
    bool rxLos = false;
    double rxPowerMilliwatts = 0.5;
    bool fault = false;  // CMIS: ModuleFault (a TEC runaway)
};

// What the module measures at one moment, in °C, V, mA and mW.
struct ModuleReadings {
    double temperature = 0;
    double supply = 0;
    std::array<double, 8> bias{};
    std::array<double, 8> txPower{};
    std::array<double, 8> rxPower{};
};

// What the board gives the module; noise is drawn evenly from -1 to 1.
struct ModuleInputs {
    double supplyVolts = 0;
    double boardCelsius = 0;
    double loadMilliamps = 0;
    std::array<double, 4> noise{};
    double seconds = 0;  // on the board's clock, for a CMIS module's state
    // The noise the board puts on the supply: its amplitude and frequency registers.
    double noiseMillivolts = 0;
    double noiseHertz = 0;
};

class ModuleModel {
public:
    explicit ModuleModel(const ModuleSetup& setup);
    ~ModuleModel();

    ModuleType type() const { return type_; }
    // 0xA0 and, for an SFP, 0xA2.
    std::vector<std::uint8_t> addresses() const;
    ModuleState& state() { return state_; }
    const ModuleState& state() const { return state_; }

    // What the module measures given what the board gives it.
    ModuleReadings measure(const ModuleInputs& inputs) const;
    // Set by the host: byte 110 bit 6 (SFP), any lane's bit of byte 86 (QSFP)
    // or of page 10h byte 130 (CMIS).
    bool txDisabled() const;
    bool laneDisabled(std::size_t lane) const;
    // The CMIS module's memory and state machine, or nullptr for SFP and QSFP.
    CmisModule* cmis() { return cmis_.get(); }
    // What it draws from the board's supply, in W, apart from its inrush.
    double watts(double seconds) const;
    // The inrush current in mA, `sincePowerUp` seconds after the supply came on.
    double inrushMilliamps(double sincePowerUp) const;
    // Whether the supply's noise upsets the receiver now.
    bool upsetByNoise(const ModuleInputs& inputs) const;

    // Fills the 256 bytes that a device of the module shows now: its fixed
    // fields, its live diagnostics and flags, the upper page selected.
    void render(std::uint8_t address, std::array<std::uint8_t, 256>& memory, const ModuleInputs& inputs);
    // Takes from a device's memory what a write may change (page select, TX
    // disable, an SFP's user EEPROM); every other byte is the module's own.
    void absorb(std::uint8_t address, const std::array<std::uint8_t, 256>& memory);
    // The board's supply went off or came on: a CMIS module starts again as at power-on.
    void supplySwitched(double seconds);
    // The host read bytes from `offset` on: latched flags among them clear.
    void noteRead(std::uint8_t address, std::uint8_t offset, std::size_t count);

private:
    void buildSfp(const ModuleSetup& setup);
    void buildQsfp(const ModuleSetup& setup);
    void takeMemory(const std::vector<std::uint8_t>& memory);
    void renderSfpDiagnostics(std::span<std::uint8_t> a2, const ModuleReadings& r, const ModuleState& shown) const;
    void renderQsfpDiagnostics(std::span<std::uint8_t> lower, const ModuleReadings& r, const ModuleState& shown) const;
    // The state with what noise does to it: RX LOS while the noise upsets a module that loses its signal.
    ModuleState conditions(const ModuleInputs& inputs) const;

    ModuleType type_;
    bool external_;
    ModuleThresholds thresholds_;
    std::array<std::uint8_t, 256> a0_{};  // SFP A0h; QSFP lower page and upper page 00h
    std::array<std::uint8_t, 256> a2_{};  // SFP A2h
    std::array<std::uint8_t, 128> page03_{};
    std::uint8_t selectedPage_ = 0;
    std::uint8_t qsfpTxDisable_ = 0;
    bool softTxDisable_ = false;
    bool diagnosticsChecksumBad_ = false;
    bool frozen_ = false;  // a memory image's diagnostics, as captured
    ModuleState state_;
    double supplyWatts_;
    double inrushMilliamps_, inrushSeconds_;
    NoiseSensitivity noise_;
    std::unique_ptr<CmisModule> cmis_;
    double renderedAt_ = 0;  // the board's clock at the last render, which every write follows
};

}  // namespace boardsim

// A qualification plan: named steps, each a supply setting with optional
// noise on it, a settling time, samples, and the checks that decide it.
// Read from a TOML file (docs/qualify-plan.toml shows every key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardctl {

// The module's supply: off, one of SetPower's selections (3.15, 3.30 or
// 3.45 V), or a voltage of Set_Module_VCC's.
struct SupplySetting {
    enum class Kind { off, selection, volts } kind = Kind::off;
    std::uint16_t selection = 0;  // 0, 1 or 2
    double volts = 0;
    // What the board should read: 0 when off.
    double nominalVolts() const;
    // "off", "3.30 V (selection 1)", "3.135 V".
    std::string text() const;
};

struct NoisePoint {
    std::uint16_t millivolts = 0;
    std::uint32_t hertz = 0;
};

enum class ThresholdLevel { none, alarm, warning };

struct StepChecks {
    ThresholdLevel thresholds = ThresholdLevel::alarm;  // the module's readings against its own levels
    bool noTxFault = true;
    bool noRxLos = true;
    bool ready = false;                    // CMIS: ModuleReady; SFP and QSFP: data ready
    std::optional<double> currentLimitMa;  // for a module without a power class
    bool currentFromPowerClass = false;    // a module's maximum power at the supply, plus boardCurrentMa
    double boardCurrentMa = 0;
    std::optional<double> vccTolerance;  // the board's VCC reading within this fraction of the setting
};

struct PlanStep {
    std::string name;
    SupplySetting supply;
    std::vector<NoisePoint> noise;     // empty: none; several: a sweep, each point settled and sampled
    unsigned profileMilliseconds = 0;  // a power-up step: the supply current from switch-on for this long
    unsigned settleMilliseconds = 0;
    unsigned samples = 1;
    unsigned intervalMilliseconds = 0;
    // A CMIS module asked out of ModuleLowPwr (high) or into it before settling; none leaves it.
    std::optional<bool> highPower;
    StepChecks checks;
};

struct Plan {
    std::string name;
    std::vector<PlanStep> steps;
    SupplySetting endSupply;  // where every board's supply is left, whatever happened
};

// Throws UsageError naming the file, line and what is wrong.
Plan readPlan(const std::string& path);
// The same from text; `name` stands for the file in messages.
Plan parsePlan(const std::string& text, const std::string& name);

}  // namespace boardctl

/*
 * Turns the TOML text of a qualification plan into a Plan, or throws UsageError. readPlan fetches
 * the text under a size bound and hands it to parsePlan, which lets toml++ parse it and then walks
 * the tree through one PlanReader. The reader works from the outside in: step calls supply, noise
 * and checks, and the values themselves go through number, whole, flag and sweep. A table's keys
 * are checked before its values are read, and an optional key left out keeps the default of its
 * struct. SupplySetting's two methods serve the run and its reports.
 */
#include "qualify_plan.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "arguments.h"
#include "bounded_file.h"

namespace boardctl {
namespace {

// A plan is a page of steps; this bounds what a wrong file costs.
constexpr std::size_t largestPlan = 1 << 20;
// A plan of exactly this many steps is accepted.
constexpr std::size_t mostSteps = 1000;
constexpr std::size_t mostSweepPoints = 1000;
// Both ends are accepted. 0 V falls below the range, so a plan asks for it with "off".
constexpr double lowestVolts = 0.5, highestVolts = 5.0;
// SetPower's three selections, in the plan as the board names them.
constexpr const char* selectionNames[] = {"3.15", "3.30", "3.45"};
// Runs parallel to selectionNames: index 1 is "3.30" there and 3.30 here. SupplySetting::selection
// indexes both, so the two arrays and the count of 3 in PlanReader::supply must change together.
constexpr double selectionVolts[] = {3.15, 3.30, 3.45};

// A key outside these sets is an error, so a misspelt optional key stops the plan instead of
// quietly leaving a default in force. A new key has to be added both here and where its table is
// read.
const std::set<std::string> topKeys{"name", "end-supply", "step"};
const std::set<std::string> stepKeys{"name",    "supply",      "noise",  "profile-ms",  "settle-ms",
                                     "samples", "interval-ms", "checks", "module-power"};
const std::set<std::string> noiseKeys{"amplitude-mv", "frequency-hz"};
const std::set<std::string> checkKeys{"thresholds", "tx-fault",         "rx-los",        "ready",
                                      "current-ma", "board-current-ma", "vcc-tolerance", "power-class"};

class PlanReader {
public:
    explicit PlanReader(std::string name) : name_(std::move(name)) {}

    // Being [[noreturn]], it lets callers use a pointer or an optional right after the check that
    // guards it. A message reads like "plan.toml:12: unknown key 'x' in a step".
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const {
        throw UsageError(name_ + ":" + std::to_string(node.source().begin.line) + ": " + what);
    }

    void onlyKeys(const toml::table& table, const std::set<std::string>& keys, const std::string& owner) const {
        for (const auto& [key, value] : table)
            if (!keys.contains(std::string(key.str())))
                fail(value, "unknown key '" + std::string(key.str()) + "' in " + owner);
    }

    // Takes integers as well as floats, so 3 and 3.0 mean the same. Both bounds are included. TOML
    // allows inf and nan, and a nan would slip past both comparisons, hence the isfinite test.
    double number(const toml::node& node, const std::string& key, double low, double high) const {
        const std::optional<double> value =
            node.is_integer() ? std::optional<double>(static_cast<double>(*node.value<std::int64_t>()))
                              : node.value<double>();
        if (!value || !std::isfinite(*value) || *value < low || *value > high) {
            char range[80];
            std::snprintf(range, sizeof range, " must be a number from %g to %g", low, high);
            fail(node, key + range);
        }
        return *value;
    }

    // Unlike number, refuses a float even when it is whole, such as 5.0. The comparison is signed
    // and in 64 bits, so -1 counts as below low and not as a huge unsigned value.
    unsigned whole(const toml::node& node, const std::string& key, unsigned low, unsigned high) const {
        const std::optional<std::int64_t> value = node.value<std::int64_t>();
        if (!node.is_integer() || *value < low || *value > high)
            fail(node, key + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        return static_cast<unsigned>(*value);
    }

    // Nothing is converted: 1 and "true" are both refused.
    bool flag(const toml::node& node, const std::string& key) const {
        if (!node.is_boolean()) fail(node, key + " must be true or false");
        return *node.value<bool>();
    }

    // The TOML type picks the path: the string "3.30" becomes selection 1, while the bare number
    // 3.30 becomes a voltage. Strings must match exactly, so "3.3" in quotes is refused.
    SupplySetting supply(const toml::node& node, const std::string& key) const {
        SupplySetting setting;
        if (const auto* text = node.as_string()) {
            if (text->get() == "off") return setting;
            for (std::uint16_t i = 0; i < 3; ++i)
                if (text->get() == selectionNames[i]) {
                    setting.kind = SupplySetting::Kind::selection;
                    setting.selection = i;
                    return setting;
                }
            fail(node, key + " must be \"off\", \"3.15\", \"3.30\", \"3.45\" or a number of volts");
        }
        setting.kind = SupplySetting::Kind::volts;
        setting.volts = number(node, key + " (V)", lowestVolts, highestVolts);
        return setting;
    }

    // One number or a list of them (a sweep).
    template <typename Value>
    std::vector<Value> sweep(const toml::node& node, const std::string& key, double high) const {
        // Each item goes through number from 0 to high. Callers pass the largest value of the type
        // as high, so the cast cannot overflow, but it drops a fraction: 50.7 becomes 50.
        std::vector<Value> values;
        const auto take = [&](const toml::node& item) {
            values.push_back(static_cast<Value>(number(item, key, 0, high)));
        };
        if (const auto* list = node.as_array()) {
            // An empty list would give no noise points, which a step takes to mean no noise at
            // all, so it is refused here.
            if (list->empty() || list->size() > mostSweepPoints)
                fail(node, key + " must list 1 to " + std::to_string(mostSweepPoints) + " values");
            for (const toml::node& item : *list) take(item);
        } else {
            take(node);
        }
        return values;
    }

    std::vector<NoisePoint> noise(const toml::node& node) const {
        const auto* table = node.as_table();
        if (!table) fail(node, "noise must be a table such as { amplitude-mv = 50, frequency-hz = 10000 }");
        onlyKeys(*table, noiseKeys, "noise");
        const toml::node* amplitude = table->get("amplitude-mv");
        const toml::node* frequency = table->get("frequency-hz");
        if (!amplitude || !frequency) fail(node, "noise needs amplitude-mv and frequency-hz");
        const auto millivolts = sweep<std::uint16_t>(*amplitude, "amplitude-mv", 65535);
        const auto hertz = sweep<std::uint32_t>(*frequency, "frequency-hz", 4294967295.0);
        // Counts values and not TOML types, so a list of one beside a longer list is allowed.
        if (millivolts.size() > 1 && hertz.size() > 1)
            fail(node, "noise sweeps the amplitude or the frequency, not both");
        // At most one list has several values here, so crossing them gives a plain sweep in the
        // plan's order: amplitudes 10 and 20 at 1000 Hz give {10, 1000} and {20, 1000}.
        std::vector<NoisePoint> points;
        for (const std::uint16_t mv : millivolts)
            for (const std::uint32_t hz : hertz) points.push_back({mv, hz});
        return points;
    }

    StepChecks checks(const toml::node& node) const {
        const auto* table = node.as_table();
        if (!table) fail(node, "checks must be a table such as { thresholds = \"alarm\", rx-los = true }");
        onlyKeys(*table, checkKeys, "checks");
        // Starts from the defaults and changes what the table names, so an empty checks table is
        // judged like a missing one.
        StepChecks checks;
        if (const toml::node* level = table->get("thresholds")) {
            const auto* text = level->as_string();
            const std::string value = text ? text->get() : "";
            if (value != "alarm" && value != "warning" && value != "none")
                fail(*level, "thresholds must be \"alarm\", \"warning\" or \"none\"");
            checks.thresholds = value == "alarm"     ? ThresholdLevel::alarm
                                : value == "warning" ? ThresholdLevel::warning
                                                     : ThresholdLevel::none;
        }
        if (const toml::node* field = table->get("tx-fault")) checks.noTxFault = flag(*field, "tx-fault");
        if (const toml::node* field = table->get("rx-los")) checks.noRxLos = flag(*field, "rx-los");
        if (const toml::node* field = table->get("ready")) checks.ready = flag(*field, "ready");
        if (const toml::node* field = table->get("current-ma"))
            checks.currentLimitMa = number(*field, "current-ma", 0, 65535);
        if (const toml::node* field = table->get("power-class"))
            checks.currentFromPowerClass = flag(*field, "power-class");
        if (const toml::node* field = table->get("board-current-ma"))
            checks.boardCurrentMa = number(*field, "board-current-ma", 0, 65535);
        // A fraction, not a percentage: 0.03 means 3 %.
        if (const toml::node* field = table->get("vcc-tolerance"))
            checks.vccTolerance = number(*field, "vcc-tolerance", 0, 1);
        return checks;
    }

    // names is shared by the steps of one plan and grows as they are read, so of two equal names
    // the second is reported.
    PlanStep step(const toml::node& node, std::set<std::string>& names) const {
        const auto* table = node.as_table();
        if (!table) fail(node, "each [[step]] must be a table");
        onlyKeys(*table, stepKeys, "a step");
        PlanStep step;
        const toml::node* name = table->get("name");
        if (!name || !name->as_string() || name->as_string()->get().empty()) fail(node, "a step needs a name");
        step.name = name->as_string()->get();
        if (!names.insert(step.name).second) fail(*name, "two steps are named '" + step.name + "'");
        const toml::node* supplyNode = table->get("supply");
        if (!supplyNode) fail(node, "step '" + step.name + "' needs a supply");
        step.supply = supply(*supplyNode, "supply");
        if (const toml::node* field = table->get("noise")) step.noise = noise(*field);
        // The lowest value is 1 because a profileMilliseconds of 0 means no profile.
        if (const toml::node* field = table->get("profile-ms"))
            step.profileMilliseconds = whole(*field, "profile-ms", 1, 60000);
        if (const toml::node* field = table->get("settle-ms"))
            step.settleMilliseconds = whole(*field, "settle-ms", 0, 3600000);
        if (const toml::node* field = table->get("samples")) step.samples = whole(*field, "samples", 1, 100000);
        if (const toml::node* field = table->get("interval-ms"))
            step.intervalMilliseconds = whole(*field, "interval-ms", 0, 3600000);
        if (const toml::node* field = table->get("checks")) step.checks = checks(*field);
        if (const toml::node* field = table->get("module-power")) {
            const auto* text = field->as_string();
            if (!text || (text->get() != "high" && text->get() != "low"))
                fail(*field, "module-power must be \"high\" or \"low\"");
            step.highPower = text->get() == "high";
        }
        // A profile records the change from off to the step's supply, so with the supply off there
        // is nothing to record.
        if (step.profileMilliseconds && step.supply.kind == SupplySetting::Kind::off)
            fail(node, "step '" + step.name + "' profiles the power-up but leaves the supply off");
        return step;
    }

private:
    std::string name_;
};

}  // namespace

// The run uses this value in three ways: as the voltage to send for off and volts settings, as the
// centre of the VCC tolerance, and as the divisor of the power-class limit.
double SupplySetting::nominalVolts() const {
    switch (kind) {
        case Kind::off:
            return 0;
        case Kind::selection:
            return selectionVolts[selection];
        case Kind::volts:
            return volts;
    }
    return 0;
}

std::string SupplySetting::text() const {
    if (kind == Kind::off) return "off";
    char text[48];
    if (kind == Kind::selection)
        std::snprintf(text, sizeof text, "%s V (selection %u)", selectionNames[selection], selection);
    else
        std::snprintf(text, sizeof text, "%.3f V", volts);
    return text;
}

Plan parsePlan(const std::string& text, const std::string& name) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& error) {
        // Rethrown as UsageError, so callers have one type to catch for bad syntax and bad values.
        throw UsageError(name + ":" + std::to_string(error.source().begin.line) + ": " +
                         std::string(error.description()));
    }
    PlanReader reader(name);
    reader.onlyKeys(root, topKeys, "the plan");
    Plan plan;
    if (const auto* title = root.get("name"); title && title->as_string()) plan.name = title->as_string()->get();
    // Without this key endSupply keeps its default, and the boards are left off.
    if (const toml::node* end = root.get("end-supply")) plan.endSupply = reader.supply(*end, "end-supply");
    // get_as gives null for a missing key and for one that is not an array, so a single-bracket
    // [step] ends in the same message.
    const toml::array* steps = root.get_as<toml::array>("step");
    if (!steps || steps->empty()) throw UsageError(name + ": the plan has no [[step]]");
    // Index mostSteps is the first step too many, so the error carries that step's line.
    if (steps->size() > mostSteps)
        reader.fail(*steps->get(mostSteps), "more than " + std::to_string(mostSteps) + " steps");
    std::set<std::string> names;
    for (const toml::node& step : *steps) plan.steps.push_back(reader.step(step, names));
    return plan;
}

Plan readPlan(const std::string& path) {
    std::string text;
    try {
        text = toolfiles::readRegularFile(path, largestPlan);
    } catch (const std::exception& error) {
        throw UsageError("--plan: " + std::string(error.what()));
    }
    // Stays outside the try: parse errors already name the file and must not get the --plan prefix
    // as well.
    return parsePlan(text, path);
}

}  // namespace boardctl

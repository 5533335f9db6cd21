/*
 * Serves reads and changes of one board's module as JSON. Both routes do their work inside
 * onBoard, look the module up first, which ends in a 404 when the board has none, and finish in
 * the same rendering, so that a change replies with the state it left behind. A change is built on
 * a copy of the module's state and stored only after its keys have passed, so a refused body
 * leaves the module as it was.
 */
#include "boardsim/module_routes.h"

#include <cmath>
#include <vector>

#include "boardsim/cmis_module.h"
#include "boardsim/control_routes.h"

namespace boardsim::control {
namespace {

// Feeds only the message for an unknown key. What is accepted is decided by the branches of
// changed(), so a new key needs adding in both places.
const std::vector<std::string_view> moduleKeys{"present", "temperature", "tx-fault", "rx-los", "rx-power", "fault"};

// Indexed by the numeric value of the CMIS state, so the order here must follow that enumeration;
// slot 0 is blank.
constexpr const char* cmisStateNames[] = {"",           "ModuleLowPwr", "ModulePwrUp", "ModuleReady", "ModulePwrDn",
                                          "ModuleFault"};

ModuleModel& moduleOf(const Request& request, BoardAccess& board) {
    if (!board.model.module())
        refuse(404, "board " + std::to_string(request.board) +
                        " has no module; give it one with module = \"sfp\", \"qsfp\", \"qsfp-dd\" or \"osfp\" in the "
                        "configuration file");
    return *board.model.module();
}

// The readings hold 8 slots whatever the module, so count cuts them to its lanes: an SFP lists 1
// value, a QSFP 4.
Json lanes(const std::array<double, 8>& values, std::size_t count) {
    Json list = Json::array();
    for (std::size_t lane = 0; lane < count; ++lane) list.push_back(values[lane]);
    return list;
}

// Dereferences the module without a test, so moduleOf must have run before.
Json moduleJson(const Request& request, BoardModel& model) {
    ModuleModel& module = *model.module();
    const ModuleState& state = module.state();
    const std::size_t laneCount = boardsim::laneCount(module.type());
    const ModuleReadings readings = model.peekModuleReadings();
    Json json{{"board", request.board},
              {"type", moduleTypeName(module.type())},
              {"present", state.present},
              {"temperature", state.temperature ? Json(*state.temperature) : Json(nullptr)},
              {"tx-fault", state.txFault},
              {"rx-los", state.rxLos},
              {"rx-power", state.rxPowerMilliwatts},
              {"tx-disabled", module.txDisabled()},
              {"readings",
               {{"temperature", readings.temperature},
                {"supply", readings.supply},
                {"bias", lanes(readings.bias, laneCount)},
                {"tx-power", lanes(readings.txPower, laneCount)},
                {"rx-power", lanes(readings.rxPower, laneCount)}}}};
    if (const CmisModule* cmis = module.cmis()) {
        json["fault"] = state.fault;
        json["module-state"] = cmisStateNames[static_cast<unsigned>(cmis->state(model.seconds()))];
        json["watts"] = module.watts(model.seconds());
    }
    return json;
}

// NaN has to be stopped here: each comparison with it is false, so it would pass the callers'
// range tests.
std::optional<double> finiteNumber(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
}

// The state with the body's changes; refuses the first bad key.
ModuleState changed(ModuleState state, const Json& body) {
    // Keys that the body leaves out keep their value, since state starts as a copy of the current
    // one; an empty object changes nothing.
    for (const auto& [key, value] : body.items()) {
        if (key == "present" || key == "tx-fault" || key == "rx-los" || key == "fault") {
            if (!value.is_boolean()) refuse(400, key + " must be true or false");
            (key == "present"    ? state.present
             : key == "tx-fault" ? state.txFault
             : key == "rx-los"   ? state.rxLos
                                 : state.fault) = value.get<bool>();
        } else if (key == "temperature") {
            const auto celsius = finiteNumber(value);
            // finiteNumber gives nothing for null as well as for a string, so null is told apart
            // before the missing number is refused.
            if (!value.is_null() && (!celsius || *celsius < -128 || *celsius > 127))
                refuse(400, "temperature must be degrees Celsius from -128 to 127, or null to follow the board's");
            state.temperature = value.is_null() ? std::nullopt : celsius;
        } else if (key == "rx-power") {
            const auto milliwatts = finiteNumber(value);
            if (!milliwatts || *milliwatts < 0 || *milliwatts > 6.5535)
                refuse(400, "rx-power must be mW from 0 to 6.5535");
            state.rxPowerMilliwatts = *milliwatts;
        } else {
            refuse(400, "unknown key '" + key + "'; the body takes " + listOfNames(moduleKeys));
        }
    }
    return state;
}

}  // namespace

Json showModule(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [&](BoardAccess& board) {
        // Called only for its 404; the module it returns is not needed here.
        moduleOf(request, board);
        return moduleJson(request, board.model);
    });
}

Json changeModule(Simulator& simulator, const Request& request) {
    const Json body = request.object();
    return onBoard(simulator, request, [&](BoardAccess& board) {
        ModuleModel& module = moduleOf(request, board);
        const ModuleState wanted = changed(module.state(), body);
        // Tests the resulting state, not the key, so "fault": false is accepted on an SFP or QSFP.
        if (wanted.fault && !module.cmis()) refuse(400, "fault is for a CMIS module (qsfp-dd or osfp)");
        // Plugged in again, a CMIS module starts over in ModuleLowPwr.
        if (module.cmis() && wanted.present && !module.state().present) module.cmis()->plugIn(board.model.seconds());
        // Stored last, because the test for plugging in compares the old presence with the wanted
        // one.
        module.state() = wanted;
        return moduleJson(request, board.model);
    });
}

}  // namespace boardsim::control

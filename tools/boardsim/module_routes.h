// The control endpoint's routes of a board's module, GET and PATCH
// /boards/N/module (docs/control-endpoint.md).
#pragma once

#include "boardsim/control_codec.h"
#include "boardsim/simulator.h"

namespace boardsim::control {

// {"board": 1, "type": "sfp", "present": true, "temperature": null, ...,
// "readings": {...}}; 404 for a board without a module.
Json showModule(Simulator& simulator, const Request& request);

// Sets present, tx-fault and rx-los (true or false), temperature (°C, or
// null to follow the board's) and rx-power (mW), all or nothing.
Json changeModule(Simulator& simulator, const Request& request);

}  // namespace boardsim::control

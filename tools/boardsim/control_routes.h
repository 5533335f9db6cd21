// The control endpoint's routes, told in docs/control-endpoint.md: each
// request is found its route by method and path, and carried out on the
// simulator's event loop between two frames.
#pragma once

#include <functional>
#include <string_view>

#include "boardsim/control_codec.h"
#include "boardsim/simulator.h"

namespace boardsim::control {

// The answer's body for a request with this method, path (without the
// query) and target (with it). Throws Refusal for a request that is
// refused, which then changed nothing.
Json answer(Simulator& simulator, std::string_view method, const std::string& path, std::string_view target,
            std::string_view body);

// Runs action on the request's board between two frames and gives back what
// it returned, or throws the Refusal it threw.
Json onBoard(Simulator& simulator, const Request& request, const std::function<Json(BoardAccess&)>& action);

}  // namespace boardsim::control

// The JSON documents of a decoded module: what `boardctl --json module show`
// and `module diag` print, and what libboardlink_module hands its callers.
// docs/modules.md describes every field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "module_memory.h"

namespace modulemap {

inline constexpr int schemaVersion = 1;

// "module show": the condition, the identification and the checksums.
nlohmann::json identificationDocument(const ModuleDescription& module);
// "module diag": the condition, each reading with thresholds, flags and
// whether it is plausible, each lane's status.
nlohmann::json diagnosticsDocument(const ModuleDescription& module);

// The flags that are set: "high-alarm", "low-warning", ...
std::vector<std::string> flagNames(const Flags& flags);

}  // namespace modulemap

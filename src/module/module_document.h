// The JSON documents of a decoded module: what `boardctl --json module show`
// and `module diag` print, and what libboardlink_module hands its callers,
// and the text of a value that boardctl prints beside them.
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

// A value in its quantity's unit for text, with the digits that one count
// resolves (1/256 °C, 100 µV, 2 µA, 0.1 µW), in exponent form from 1e9 on;
// "-" where the document has null (a value that is not finite).
std::string valueText(Quantity quantity, double value);

}  // namespace modulemap

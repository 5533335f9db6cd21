// Running the command that the command line names: on its one board as
// boardctl always has, or on every board named at once.
#pragma once

#include <optional>

#include "commands.h"

namespace boardctl {

// The exit status. Of several boards, 0 only when every board succeeded,
// and each that failed is named on standard error. Throws UsageError, and
// with one board what the command threw.
int runCommand(const Command& command, Fleet* fleet, bool json);

}  // namespace boardctl

/*
 * Defines the process-wide frames, constant-initialised so no start-up code must run first.
 */
#include "link/command_frame.h"

namespace boardlink {

constinit SharedFrames sharedFrames;

}  // namespace boardlink

// Arguments that the library refuses before anything is sent.
#pragma once

#include "platform/socket_layer.h"

namespace boardlink {

// True, with the cause reported, when an argument is refused.
inline bool refuseArgument(bool refused) {
    if (refused) platform::reportFailure(platform::Failure::invalidArgument);
    return refused;
}

inline bool refuseNull(const void* pointer) { return refuseArgument(pointer == nullptr); }

}  // namespace boardlink

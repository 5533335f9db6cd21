// Arguments that the library refuses before anything is sent.
#pragma once

#include <cstdint>

#include "link/link_table.h"
#include "platform/socket_layer.h"

namespace boardlink {

// True, with the cause reported, when an argument is refused.
inline bool refuseArgument(bool refused) {
    if (refused) platform::reportFailure(platform::Failure::invalidArgument);
    return refused;
}

inline bool refuseNull(const void* pointer) { return refuseArgument(pointer == nullptr); }

// Every function tests the link number first, so that a refused one writes
// no byte of the shared frame or of the caller's outputs, and takes no pause.
inline bool refuseLinkNumber(std::uint16_t linkIndex) { return refuseArgument(linkIndex >= linkCount); }

}  // namespace boardlink

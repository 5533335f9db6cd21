// Arguments that the library refuses before anything is sent.
#pragma once

#include <cstdint>

#include "platform/socket_layer.h"

namespace boardlink {

// True, with the cause reported, when an argument is refused.
inline bool refuseArgument(bool refused) {
    if (refused) platform::reportFailure(platform::Failure::invalidArgument);
    return refused;
}

inline bool refuseNull(const void* pointer) { return refuseArgument(pointer == nullptr); }

// The link table has 1024 slots. Every function tests this first, so that a
// refused link number writes no byte of the shared frame or of the caller's
// outputs, and takes no pause.
inline constexpr std::uint16_t linkCount = 1024;
inline bool refuseLinkNumber(std::uint16_t linkIndex) { return refuseArgument(linkIndex >= linkCount); }

}  // namespace boardlink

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

// The link table has 1024 slots. Functions that write through a pointer test
// this first, so that a refused link number leaves the caller's output as it was.
inline constexpr std::uint16_t linkCount = 1024;
inline bool refuseLinkNumber(std::uint16_t linkIndex) { return refuseArgument(linkIndex >= linkCount); }

}  // namespace boardlink

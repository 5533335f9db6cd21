// The library's frame: its interface revision and the link functions.
#include "boardlink.h"

#include "link/link_table.h"
#include "link/time_limits.h"

extern "C" {

BOARDLINK_API int32_t GetAPIRev(void) { return 0x1000; }

BOARDLINK_API bool Connect(uint16_t linkIndex, const char* address, uint16_t port) {
    return boardlink::openLink(linkIndex, address, port);
}

BOARDLINK_API bool Disconnect(uint16_t linkIndex) { return boardlink::closeLink(linkIndex); }

BOARDLINK_API bool boardlink_set_time_limits(uint16_t linkIndex, uint32_t connectMs, uint32_t replyMs) {
    return boardlink::setLinkTimeLimits(linkIndex, connectMs, replyMs);
}

}  // extern "C"

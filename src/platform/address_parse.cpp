// The one part of the socket layer that both platforms share: the board's
// address text, turned into an address by the socket interface's inet_addr.
#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#endif

#include <cstring>

#include "platform/socket_layer.h"

namespace boardlink::platform {

bool parseAddress(const char* text, std::uint32_t& address) {
    address = ::inet_addr(text);
    // inet_addr gives the all-ones address for text that is not an address,
    // and for the one text that names it.
    if (address == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0) {
        reportFailure(Failure::invalidArgument);
        return false;
    }
    return true;
}

}  // namespace boardlink::platform

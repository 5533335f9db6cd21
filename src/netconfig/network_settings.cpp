// The board's IPv4 address, mask and gateway, each in a pair of bank-0
// registers: the low word holds a (bits 0-7) and b of a.b.c.d, the high word
// c and d. Setters accept only a dotted quad, since a wrong value written here
// can cut the board off the network.
#include <cstring>
#include <new>

#include "boardlink.h"
#include "link/argument_check.h"
#include "link/command_frame.h"
#include "netconfig/address_text.h"
#include "platform/socket_layer.h"
#include "registers/register_access.h"

namespace {

using boardlink::BoardRegister;

constexpr std::uint16_t networkBank = 0;

// One setting's register pair and the order in which setAddress writes it; readAddress ignores
// that order and reads the low word first.
struct AddressRegisters {
    BoardRegister highWord;
    BoardRegister lowWord;
    bool lowWordWrittenFirst;
};

// The address alone goes out low word first; the mask and the gateway send the high word first.
constexpr AddressRegisters boardAddress{BoardRegister::EthIP_MSB, BoardRegister::EthIP_LSB, true};
constexpr AddressRegisters networkMask{BoardRegister::EthIPMask_MSB, BoardRegister::EthIPMask_LSB, false};
constexpr AddressRegisters gateway{BoardRegister::EthIPGateway_MSB, BoardRegister::EthIPGateway_LSB, false};

// Where the two words sit in a.b.c.d, each low byte first as on the wire.
constexpr std::size_t lowWordAt = 0;
constexpr std::size_t highWordAt = 2;

bool setAddress(uint16_t linkIndex, const AddressRegisters& registers, const char* addressText) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(addressText)) return false;
    const auto quad = boardlink::parseDottedQuad(addressText);
    if (boardlink::refuseArgument(!quad)) return false;
    const std::uint16_t lowWord = boardlink::wordAt(*quad, lowWordAt);
    const std::uint16_t highWord = boardlink::wordAt(*quad, highWordAt);

    struct Write {
        BoardRegister reg;
        std::uint16_t value;
    };
    const Write low{registers.lowWord, lowWord};
    const Write high{registers.highWord, highWord};
    const Write& first = registers.lowWordWrittenFirst ? low : high;
    const Write& second = registers.lowWordWrittenFirst ? high : low;

    boardlink::LinkCall call(linkIndex);
    boardlink::platform::FirstFailure failure;
    // The second write is attempted even when the first fails, so a false result does not mean
    // that the setting is unchanged. The cause left is that of the first failure.
    failure.note(boardlink::writeRegister(call, networkBank, first.reg, first.value));
    failure.note(boardlink::writeRegister(call, networkBank, second.reg, second.value));
    return failure.result();
}

bool readAddress(uint16_t linkIndex, const AddressRegisters& registers, char* addressBuffer) {
    if (boardlink::refuseLinkNumber(linkIndex) || boardlink::refuseNull(addressBuffer)) return false;
    boardlink::LinkCall call(linkIndex);
    // Zero gives the formatting below a defined value if a read fails without storing one.
    std::uint16_t IPLSB = 0;
    std::uint16_t IPMSB = 0;
    boardlink::platform::FirstFailure failure;
    failure.note(boardlink::readRegister(call, networkBank, registers.lowWord, IPLSB));
    failure.note(boardlink::readRegister(call, networkBank, registers.highWord, IPMSB));

    boardlink::DottedQuad temp2IP{};
    boardlink::putWord(temp2IP, lowWordAt, IPLSB);
    boardlink::putWord(temp2IP, highWordAt, IPMSB);
    // Formatting may allocate, and its exception must not leave through the C functions below. It
    // is thrown before the copy, so the buffer then stays as it was.
    try {
        const std::string ipTemp = boardlink::formatDottedQuad(temp2IP);
        std::memcpy(addressBuffer, ipTemp.c_str(), ipTemp.size() + 1);
    } catch (const std::bad_alloc&) {
        boardlink::platform::reportFailure(boardlink::platform::Failure::outOfMemory);
        return false;
    }
    // Comes after the formatting, so that the first failed read's cause is what the caller finds.
    return failure.result();
}

}  // namespace

extern "C" {

BOARDLINK_API bool ChangeIPConfiguration(uint16_t linkIndex, const char* addressText) {
    return setAddress(linkIndex, boardAddress, addressText);
}
BOARDLINK_API bool SetEthIPMask(uint16_t linkIndex, const char* addressText) {
    return setAddress(linkIndex, networkMask, addressText);
}
BOARDLINK_API bool SetEthIPGateway(uint16_t linkIndex, const char* addressText) {
    return setAddress(linkIndex, gateway, addressText);
}
// A false result can still leave text in the buffer, so the caller has to check the result before
// using it.
BOARDLINK_API bool readIPConfiguration(uint16_t linkIndex, char* addressBuffer) {
    return readAddress(linkIndex, boardAddress, addressBuffer);
}
BOARDLINK_API bool readIPMask(uint16_t linkIndex, char* addressBuffer) {
    return readAddress(linkIndex, networkMask, addressBuffer);
}
BOARDLINK_API bool readGateway(uint16_t linkIndex, char* addressBuffer) {
    return readAddress(linkIndex, gateway, addressBuffer);
}

}  // extern "C"

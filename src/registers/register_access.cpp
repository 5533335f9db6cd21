/*
 * Builds a register command in a request frame and runs it through LinkCall::exchange. Reads and
 * writes share the address word and the code that stores it; they differ in the direction bit, in
 * the value word that a write adds and in the length of reply asked for. AccessBoardRegister
 * checks its arguments, opens a LinkCall of its own and takes one of the two paths.
 */
#include "registers/register_access.h"

#include "boardlink.h"
#include "link/argument_check.h"
#include "link/command_frame.h"

namespace boardlink {

namespace {

// A register read takes its reply through the value's high byte.
constexpr int registerReplyBytes = static_cast<int>(replyOffset::registerValue) + 2;
constexpr int writeReplyBytes = 1;

// Neither input is masked: a register number of 2048 or more reaches into
// the bank, and the bank's bit 4 into the direction, which is then set.
std::uint16_t registerAddressWord(std::uint16_t registerNumber, std::uint16_t bank, bool write) {
    // With the bank above 11 register bits and the direction in bit 15, register 2 of bank 3 gives
    // 0x1802 for a read and 0x9802 for a write. The cast drops what the shift carries beyond 16
    // bits.
    const auto word = static_cast<std::uint16_t>(registerNumber | (bank << registerBankShift));
    return write ? static_cast<std::uint16_t>(word | registerWriteBit)
                 : static_cast<std::uint16_t>(word & ~registerWriteBit);
}

void putRegisterAddress(RequestFrame& frame, std::uint16_t word) {
    frame[requestOffset::command] = registerCommand;
    putWord(frame, requestOffset::registerAddress, word);
}

}  // namespace

bool writeRegister(LinkCall& call, std::uint16_t bank, std::uint16_t registerNumber, std::uint16_t value) {
    const std::uint16_t word = registerAddressWord(registerNumber, bank, true);
    const auto write = [word, value](RequestFrame& frame) {
        putRegisterAddress(frame, word);
        putWord(frame, requestOffset::registerValue, value);
    };
    return call.exchange(write, writeReplyBytes, LinkCall::ignoreReply, registerName);
}

bool readRegister(LinkCall& call, std::uint16_t bank, std::uint16_t registerNumber, std::uint16_t& value) {
    const std::uint16_t word = registerAddressWord(registerNumber, bank, false);
    return call.exchange([word](RequestFrame& frame) { putRegisterAddress(frame, word); }, registerReplyBytes,
                         [&value](const ReplyBuffer& reply) { value = wordAt(reply, replyOffset::registerValue); },
                         registerName);
}

}  // namespace boardlink

extern "C" BOARDLINK_API bool AccessBoardRegister(uint16_t linkIndex, uint16_t writeFlag, uint16_t bank,
                                                  uint16_t registerNumber, uint16_t* value) {
    using namespace boardlink;
    // A write needs the pointer too, as the value to send is taken from it, so null is refused in
    // both directions.
    if (refuseLinkNumber(linkIndex) || refuseNull(value)) return false;
    LinkCall call(linkIndex);
    // Any nonzero flag writes.
    if (writeFlag != 0) return writeRegister(call, bank, registerNumber, *value);
    return readRegister(call, bank, registerNumber, *value);
}
